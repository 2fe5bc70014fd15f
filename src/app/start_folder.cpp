/*
 * Resolves relative paths from the command line, the environment and open actions against the
 * folder the platform layer reports as the start folder. The helpers that rewrite options,
 * variables and actions all go through absoluteFromStartFolder, so its rule for empty and absolute
 * paths holds for each of them.
 */
#include "app/start_folder.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/folders.h"

namespace player {

namespace fs = std::filesystem;

const fs::path& startFolder() { return platform::startFolder(); }

fs::path absoluteFromStartFolder(const fs::path& path) {
  // With no start folder known, a relative path comes back unchanged instead of being joined to
  // nothing.
  if (path.empty() || path.is_absolute() || startFolder().empty()) return path;
  return startFolder() / path;
}

void makeLaunchPathsAbsolute(LaunchOptions& options) {
  for (fs::path* path : {&options.packagePath, &options.logFolder, &options.sessionFolder, &options.settingsFile,
                         &options.inputScript, &options.captureFolder, &options.cacheFolder, &options.walkLog}) {
    *path = absoluteFromStartFolder(*path);
  }
}

void makeEnvironmentFoldersAbsolute() {
  for (const char* name : {"HOME", "TMPDIR", "LOCALAPPDATA", "APPDATA", "HALVANE_CACHE_DIR", "HALVANE_CONTENT_STORE"}) {
    const std::optional<std::string> value = platform::environmentValue(name);
    // "0" turns the content store off; it names no folder.
    if (!value || value->empty() || (*value == "0" && std::string_view(name) == "HALVANE_CONTENT_STORE")) continue;
    const fs::path absolute = absoluteFromStartFolder(fs::path(*value));
    // Written back only when the path differs, so a value that is already absolute is never set
    // again.
    if (absolute != fs::path(*value)) platform::setEnvironment(name, absolute.string());
  }
}

bool actionTakesPath(std::int32_t kind) {
  return kind == kActionOpen;
}

void makeActionPathAbsolute(InputAction& action) {
  if (!actionTakesPath(action.kind) || action.text.empty()) return;
  action.text = absoluteFromStartFolder(fs::path(action.text)).string();
}

}  // namespace player
