/*
 * Works out at start-up where the updater keeps its files and whether this copy may update itself,
 * and holds the answer for the process. detectContext begins with updating enabled, and each later
 * test can only turn it off and leave a reason. The folders come from the environment first and
 * the system's known folders second. The remaining functions are small text and file helpers that
 * keep no state.
 */
#include "update/update_context.h"

#include <system_error>

#include "platform/environment.h"
#include "platform/files.h"
#include "update/update_service.h"

namespace halvane_update {

namespace fs = std::filesystem;

namespace {
namespace update_context_local {

// The installer's uninstaller, which only an installed copy has beside the program.
constexpr const char* kInstalledCopyMarker = "unins000";

bool absoluteAndSet(const fs::path& path) { return !path.empty() && path.is_absolute(); }

}  // namespace update_context_local
}  // namespace

std::string readEnvironment(std::string_view name) { return platform::environmentString(name, 2048); }

// An unset variable gives an empty path, which is not absolute, so unset and relative values alike
// go on to the known folder.
fs::path folderFromEnvironment(std::string_view name, platform::KnownFolder folder) {
  const fs::path fromVariable = readEnvironment(name);
  if (fromVariable.is_absolute()) return fromVariable;
  for (const bool create : {true, false}) {
    const fs::path known = platform::knownFolder(folder, create);
    if (known.is_absolute()) return known;
  }
  return {};
}

// Can only turn updating off, so the caller must set enabled before the call.
void initFolders(Context& context, const fs::path& settingsFolder, const fs::path& updatesFolder) {
  context.settingsFolder = settingsFolder;
  context.updatesFolder = updatesFolder;
  if (readEnvironment("HALVANE_NO_UPDATE") == "1") {
    context.enabled = false;
    context.disabledReason = "Updates are turned off (HALVANE_NO_UPDATE=1).";
  }
}

Context detectContext(const fs::path& programPath, const std::string& installedVersion, const fs::path& settingsFile,
                      bool managed) {
  Context c;
  c.product = ProductKind::player;
  std::error_code error;
  c.exePath = fs::absolute(programPath, error);
  // A relative program path would make installRoot, and with it the installed-copy test, depend on
  // the working directory.
  if (error) throw fs::filesystem_error("absolute", programPath, error);
  c.installedVersion = installedVersion;
  c.installRoot = c.exePath.parent_path();
  // Must come before initFolders; set afterwards, it would undo HALVANE_NO_UPDATE.
  c.enabled = true;

  const fs::path localAppData = folderFromEnvironment("LOCALAPPDATA", platform::KnownFolder::localAppData);
  const fs::path updates = localAppData.is_absolute() ? localAppData / "Halvane" / "updates" / "player" : fs::path();
  const fs::path settings = settingsFile.is_absolute() ? settingsFile.parent_path() : fs::path();
  initFolders(c, settings, updates);
  // Either folder being unusable clears settingsFolder, so a missing updates folder also ends in
  // the "No settings folder." case below.
  if (!update_context_local::absoluteAndSet(c.settingsFolder) || !update_context_local::absoluteAndSet(c.updatesFolder)) c.settingsFolder.clear();

  // With an error code, exists answers false instead of throwing, so a folder that cannot be
  // inspected counts as a portable copy.
  std::error_code ignored;
  // The first matching case replaces the reason initFolders may have left. No case enables
  // anything, so the environment switch still holds when none matches.
  if (managed) {
    c.enabled = false;
    c.disabledReason = "Managed session (--instance-id / --no-settings / automation): the host updates the Player.";
  } else if (c.settingsFolder.empty()) {
    c.enabled = false;
    c.disabledReason = "No settings folder.";
  } else if (!fs::exists(c.installRoot / update_context_local::kInstalledCopyMarker, ignored)) {
    c.enabled = false;
    c.disabledReason = "Portable Player (not installed by its Setup): download new versions by hand.";
  }
  return c;
}

std::string productSlug(ProductKind product) { return product == ProductKind::player ? "player" : "studio"; }

std::string productDisplayName(ProductKind product) {
  return product == ProductKind::player ? "Halvane Player" : "Halvane";
}

std::string quoteArgument(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string readFileLimited(const fs::path& path, std::uint64_t limit) {
  try {
    return platform::readFile(path, limit);
  } catch (const std::exception&) {
    // The caller cannot tell an unreadable or oversized file from an empty one.
    return {};
  }
}

std::string unconfirmedUpdateText() {
  // The site is looked up at each call, so it follows the service settings in force.
  return "Could not confirm the latest update. Check your connection or download the newest version from " +
         serviceSettings().webSite + ".";
}

Context& processContext() {
  // Built on first use as a disabled context without a reason. Its construction is thread-safe but
  // later access takes no lock, so the entry must fill it before other threads read it.
  static Context context;
  return context;
}

}  // namespace halvane_update
