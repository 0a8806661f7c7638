/*
 * Keeps each thread's last load error. set_last_error also prints it, remember_last_error only
 * stores it, and get_last_osdi_error copies it out.
 */
#include "last_error.h"

#include <algorithm>
#include <cstring>

#include "../boundary.h"
#include "../kelmon.h"

namespace kelmon {
namespace {
thread_local std::string LAST_OSDI_ERROR;
}

void set_last_error(std::string message) {
    write_stderr_line(message);
    remember_last_error(std::move(message));
}

void remember_last_error(std::string message) { LAST_OSDI_ERROR = std::move(message); }

}  // namespace kelmon

// Copies at most cap bytes with no terminator and returns the full length. A null buffer or zero
// cap therefore just asks for the size.
KELMON_API size_t get_last_osdi_error(uint8_t *buf, size_t cap) {
    const std::string &message = kelmon::LAST_OSDI_ERROR;
    size_t copied = std::min(cap, message.size());
    if (buf != nullptr && copied != 0) std::memcpy(buf, message.data(), copied);
    return message.size();
}
