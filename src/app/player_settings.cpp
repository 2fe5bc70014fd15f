#include "app/player_settings.h"

#include <cerrno>
#include <system_error>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/ini.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace player {

namespace fs = std::filesystem;

namespace {
namespace player_settings_local {

constexpr const char* kSection = "player";
constexpr std::size_t kValueBufferChars = 1024;

// Copies the file to a target that does not exist yet: written beside the target under a temporary
// name, then renamed without replacing, so that an existing target is kept and never seen half-written.
void copyWithoutReplacing(const fs::path& from, const fs::path& to) {
  fs::path temp = to;
  temp += ".tmp-" + platform::formatUInt(platform::currentProcessId());
  try {
    const std::string data = platform::readFile(from);
    {
      platform::File out = platform::File::open(temp, platform::File::Mode::createTruncate);
      out.write(data);
      out.sync();
    }
    platform::renameNoReplace(temp, to);
  } catch (const platform::SystemError&) {
    // The copy is a convenience: without it the user starts with defaults.
  }
  std::error_code ignored;
  fs::remove(temp, ignored);
}

}  // namespace player_settings_local
}  // namespace

fs::path defaultSettingsPath() {
  const fs::path roaming = platform::knownFolder(platform::KnownFolder::roamingAppData);
  if (roaming.empty()) return fs::path();
  const fs::path current = roaming / "Halvane Player" / "player.ini";
  const fs::path earlier = roaming / "OrlentoPlayer" / "player.ini";

  std::error_code ec;
  const fs::file_status currentStatus = fs::status(current, ec);
  const bool currentMissing = ec || currentStatus.type() == fs::file_type::not_found;
  // Only a plain file is taken over: not a folder, not a link, and not a device or pipe whose
  // reading could block the start.
  const bool earlierIsFile = fs::symlink_status(earlier, ec).type() == fs::file_type::regular && !ec;
  if (currentMissing && earlierIsFile) {
    platform::createDirectories(current.parent_path());
    player_settings_local::copyWithoutReplacing(earlier, current);
  }
  return current;
}

void removeStaleSettingsTemporaries(const fs::path& settingsPath) {
  if (settingsPath.empty() || !settingsPath.has_filename()) return;
  // The temporary names of the settings file's writers: "<file name>.tmp-<process id>".
  const std::string prefix = settingsPath.filename().string() + ".tmp-";
  std::error_code ec;
  fs::directory_iterator it(settingsPath.has_parent_path() ? settingsPath.parent_path() : fs::path("."), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::uint64_t pid = 0;
    if (!platform::parseUInt(name.substr(prefix.size()), pid) || pid == platform::currentProcessId()) continue;
    // A writer that still runs may be about to rename its file into place.
    if (platform::queryProcess(static_cast<unsigned long>(pid)) != platform::ProcessState::gone) continue;
    std::error_code type;
    if (fs::symlink_status(it->path(), type).type() != fs::file_type::regular) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

std::string readPlayerSetting(const PlayerSettingsFile& settings, std::string_view key, std::string_view defaultValue) {
  if (!settings.enabled || settings.path.empty()) return std::string(defaultValue);
  return platform::iniReadString(settings.path, player_settings_local::kSection, key, defaultValue, player_settings_local::kValueBufferChars);
}

void writePlayerSetting(const PlayerSettingsFile& settings, std::string_view key, std::string_view value) {
  if (!settings.enabled || settings.path.empty()) return;
  if (settings.path.has_parent_path()) platform::createDirectories(settings.path.parent_path());
  platform::iniWriteString(settings.path, player_settings_local::kSection, key, value);
}

}  // namespace player
