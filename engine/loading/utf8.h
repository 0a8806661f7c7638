// UTF-8 checks for text that crosses into the engine from outside.
#pragma once

#include <string>
#include <string_view>

namespace kelmon {

bool is_valid_utf8(std::string_view bytes);

// Copies bytes, replacing each maximal invalid subsequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace kelmon
