#include "parallel.h"

#include <cstdlib>
#include <limits>

namespace kelmon {

std::optional<size_t> parse_parallel_threshold(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    size_t value = 0;
    constexpr size_t max = std::numeric_limits<size_t>::max();
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        size_t digit = static_cast<size_t>(ch - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool use_parallel(size_t count) {
    const char *setting = std::getenv("TEVRA_PARALLEL_THRESHOLD");
    size_t threshold = DEFAULT_PARALLEL_THRESHOLD;
    if (setting != nullptr) threshold = parse_parallel_threshold(setting).value_or(threshold);
    return count >= threshold;
}

}  // namespace kelmon
