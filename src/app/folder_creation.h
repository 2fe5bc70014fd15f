#pragma once

#include <filesystem>

namespace player {

// Creates the folder with its missing parents; true when a folder was created. A failure throws
// std::filesystem::filesystem_error for "create_directories" with the path.
bool createDirectoriesOrThrow(const std::filesystem::path& folder);

}  // namespace player
