// Message building without <format> (not in the g++ 12 library).
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace kelmon {

namespace detail {
inline void append_part(std::string &out, std::string_view part) {
    out.append(part);
}
inline void append_part(std::string &out, const char *part) {
    out.append(part);
}
inline void append_part(std::string &out, const std::string &part) {
    out.append(part);
}
template <std::integral Number>
void append_part(std::string &out, Number number) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}
}  // namespace detail

// Joins text and decimal integers into one string.
template <class... Parts>
std::string concat(const Parts &...parts) {
    std::string out;
    (detail::append_part(out, parts), ...);
    return out;
}

}  // namespace kelmon
