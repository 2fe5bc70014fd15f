#include "app/package_entry.h"

#include <system_error>

#include "package/package_error.h"
#include "package/zip_reader.h"
#include "platform/files.h"
#include "platform/text.h"

namespace player {

namespace fs = std::filesystem;

std::vector<std::uint8_t> readPackageEntry(const fs::path& packagePath, std::string_view memberPath) {
  if (memberPath.empty()) return {};
  std::error_code error;
  const bool folder = fs::is_directory(packagePath, error);
  if (folder || platform::asciiEqualsIgnoreCase(packagePath.filename().string(), "manifest.json")) {
    const fs::path base = folder ? packagePath : packagePath.parent_path();
    // A member path names a file inside the package: one that is absolute or steps out through ".."
    // names none.
    const fs::path relative{std::string(memberPath)};
    if (relative.has_root_name() || relative.has_root_directory()) return {};
    for (const fs::path& part : relative) {
      if (part == "..") return {};
    }
    const fs::path member = base / relative;
    if (!fs::is_regular_file(member, error)) return {};
    // Held to the archive's limit: a folder is outside data as much as an archive is.
    const std::string bytes = platform::readFile(member, kPackageEntryLimit);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  k3pkg::ZipReader reader(packagePath);
  const k3pkg::ZipEntry* entry = reader.find(memberPath);
  if (entry == nullptr) return {};
  return reader.read(*entry, kPackageEntryLimit);
}

}  // namespace player
