/*
 * Creates a folder chain through the error_code overload and rethrows a reported error as
 * filesystem_error; an existing folder gives false.
 */
#include "app/folder_creation.h"

namespace player {

bool createDirectoriesOrThrow(const std::filesystem::path& folder) {
  std::error_code ec;
  const bool created = std::filesystem::create_directories(folder, ec);
  if (ec) throw std::filesystem::filesystem_error("create_directories", folder, ec);
  return created;
}

}  // namespace player
