// Per-thread channel that carries the reason of a failed model load.
#pragma once

#include <string>

namespace kelmon {

// Prints the message on standard error and makes it the calling thread's last error.
void set_last_error(std::string message);

}  // namespace kelmon
