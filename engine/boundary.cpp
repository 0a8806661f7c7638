/*
 * Writes diagnostic lines to standard error without allocating. write_stderr_line sends the text
 * and a newline in a single writev call. It retries when a signal interrupts the call, resumes
 * after a partial write, and stops silently on any other error. report_boundary_failure builds its
 * message in a 256-byte stack buffer and passes it on.
 */
#include "boundary.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace kelmon {

void write_stderr_line(std::string_view text) noexcept {
    char newline = '\n';
    iovec parts[2] = {{const_cast<char *>(text.data()), text.size()}, {&newline, 1}};
    int first = 0;
    while (first < 2) {
        ssize_t written = ::writev(STDERR_FILENO, parts + first, 2 - first);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A short write continues where it stopped.
        auto left = static_cast<size_t>(written);
        // Drops each part that was written in full and trims the first unfinished one. With a
        // 10-byte text and 4 bytes written, part 0 advances 4 bytes and keeps 6.
        while (first < 2 && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

void report_boundary_failure(const char *function_name, const char *what) noexcept {
    // Built on the stack: this path also runs when the heap is exhausted.
    char line[256];
    size_t used = 0;
    for (const char *part : {"kelmon: ", function_name, " failed: ", what}) {
        size_t len = std::strlen(part);
        size_t room = sizeof(line) - used;
        // A longer message is cut where the buffer ends, with no marker.
        if (len > room) len = room;
        std::memcpy(line + used, part, len);
        used += len;
    }
    write_stderr_line(std::string_view(line, used));
}

}  // namespace kelmon
