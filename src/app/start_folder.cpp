#include "app/start_folder.h"

#include <system_error>

namespace player {

namespace fs = std::filesystem;

const fs::path& startFolder() {
  static const fs::path folder = [] {
    std::error_code error;
    fs::path current = fs::current_path(error);
    return error ? fs::path() : current;
  }();
  return folder;
}

fs::path absoluteFromStartFolder(const fs::path& path) {
  if (path.empty() || path.is_absolute() || startFolder().empty()) return path;
  return startFolder() / path;
}

void makeLaunchPathsAbsolute(LaunchOptions& options) {
  for (fs::path* path : {&options.packagePath, &options.logFolder, &options.sessionFolder, &options.settingsFile,
                         &options.inputScript, &options.captureFolder, &options.cacheFolder, &options.walkLog}) {
    *path = absoluteFromStartFolder(*path);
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
