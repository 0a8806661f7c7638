// Per-thread channel that carries the reason of a failed model load.
#pragma once

#include <string>

namespace kelmon {

// Prints the message on standard error and makes it the calling thread's last error.
void set_last_error(std::string message);

// Makes the message the calling thread's last error without printing it (a quiet load,
// whose caller reports the failure itself).
void remember_last_error(std::string message);

}  // namespace kelmon
