// What a model path names, checked before the system loader sees it.
#pragma once

#include <optional>
#include <string>

namespace kelmon {

// The path handed to the system loader: a name without a slash means the file
// in the working folder, never one found on the loader's search path.
std::string loader_path(const std::string &path);

// Why the file cannot be a complete shared library, in a user's words; nothing
// when it may be one (what the system loader then refuses, it reports itself).
std::optional<std::string> library_file_problem(const std::string &file);

}  // namespace kelmon
