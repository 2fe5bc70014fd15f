#pragma once

// The installation's update context, decided once at start-up, the product words and the small
// helpers the updater shares.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/folders.h"

namespace halvane_update {

enum class ProductKind : std::int32_t { studio = 0, player = 1 };

struct Context {
  ProductKind product = ProductKind::studio;
  std::string installedVersion;
  std::filesystem::path exePath;
  std::filesystem::path settingsFolder;  // holds update.ini and update.log; empty when unusable
  std::filesystem::path updatesFolder;   // the download folder; empty when unknown
  std::filesystem::path installRoot;     // the folder of exePath
  bool enabled = false;
  std::string disabledReason;  // empty while enabled
};

// Decides whether this installation may update itself. Throws std::filesystem::filesystem_error
// ("absolute") when the program path cannot be made absolute.
Context detectContext(const std::filesystem::path& programPath, const std::string& installedVersion,
                      const std::filesystem::path& settingsFile, bool managed);
// Stores both folders and applies the HALVANE_NO_UPDATE switch.
void initFolders(Context& context, const std::filesystem::path& settingsFolder,
                 const std::filesystem::path& updatesFolder);

// The variable's value; empty when it is unset, empty, or 2,048 characters or longer.
std::string readEnvironment(std::string_view name);
// The variable's value when it is an absolute path, else the known folder (created when missing,
// then as it stands), else the empty path.
std::filesystem::path folderFromEnvironment(std::string_view name, platform::KnownFolder folder);

// "player" / "studio".
std::string productSlug(ProductKind product);
// "Halvane Player" / "Halvane".
std::string productDisplayName(ProductKind product);
// The text between two double quotes, nothing escaped.
std::string quoteArgument(std::string_view text);
// The whole file; empty when it cannot be read or is larger than limit bytes.
std::string readFileLimited(const std::filesystem::path& path, std::uint64_t limit);
// The user text shown when the latest update could not be confirmed, ending with the web site.
std::string unconfirmedUpdateText();

// The context of this process, set once by the program's entry.
Context& processContext();

}  // namespace halvane_update
