// Helpers every exported function uses at the C boundary: failures become
// plain results and standard-error lines, never exceptions.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace kelmon {

// Writes text plus a newline to standard error in one unbuffered write, so
// lines of concurrent failures never interleave.
void write_stderr_line(std::string_view text) noexcept;

// "kelmon: {function} failed: {what}" on standard error, without allocating.
void report_boundary_failure(const char *function_name, const char *what) noexcept;

// Runs body; any exception (out-of-memory included) is reported on standard
// error under the function's name and turned into the fallback result.
template <class Result, class Body>
Result guard_boundary(const char *function_name, Result fallback, Body &&body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception &error) {
        report_boundary_failure(function_name, error.what());
    } catch (...) {
        report_boundary_failure(function_name, "unknown exception");
    }
    return fallback;
}

template <class Body>
void guard_boundary_void(const char *function_name, Body &&body) noexcept {
    guard_boundary(function_name, 0, [&] {
        std::forward<Body>(body)();
        return 0;
    });
}

}  // namespace kelmon
