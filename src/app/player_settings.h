#pragma once

// The per-user settings file "player.ini", section "player": a few choices remembered between runs,
// read and written one key at a time when a value is needed or changed; nothing is cached.

#include <filesystem>
#include <string>
#include <string_view>

namespace player {

// Where the settings live for this run and whether they are used at all.
struct PlayerSettingsFile {
  std::filesystem::path path;  // --settings, else defaultSettingsPath()
  bool enabled = true;         // false with --no-settings: nothing is read or written
};

// The keys of section "player" and the defaults their readers give.
namespace setting {
inline constexpr const char* kQuality = "quality";                        // default empty
inline constexpr const char* kResolution = "resolution";                  // default empty; "<width>x<height>"
inline constexpr const char* kIdleDenoise = "idleDenoise";                // default "1"; never written
inline constexpr const char* kIdleDenoiseDelayMs = "idleDenoiseDelayMs";  // default "250"; never written
inline constexpr const char* kIdleDenoiseQuality = "idleDenoiseQuality";  // default "high"; never written
inline constexpr const char* kLastFolder = "lastFolder";                  // default empty
inline constexpr const char* kLastViewsFolder = "lastViewsFolder";        // default empty
inline constexpr const char* kLastVideoFolder = "lastVideoFolder";        // default empty
inline constexpr const char* kVideoSize = "videoSize";                    // default "0"
inline constexpr const char* kVideoQuality = "videoQuality";              // default "0"
inline constexpr const char* kNavigationSpeedFactor = "navigationSpeedFactor";  // default "1"
inline constexpr const char* kWalkEyeHeight = "walkEyeHeight";                  // default "1.65"
}  // namespace setting

// The user's roaming folder, then "Halvane Player", then "player.ini". When that file does not exist
// yet and the earlier one (roaming folder, "OrlentoPlayer", "player.ini") does, the earlier one is
// copied there first; it stays where it is. The empty path when the roaming folder is unknown.
std::filesystem::path defaultSettingsPath();

// Removes what writers of the settings file that ended without finishing left beside it: the files
// "<file name>.tmp-<process id>" whose process no longer runs. Called once at start.
void removeStaleSettingsTemporaries(const std::filesystem::path& settingsPath);

// The key's value in section "player" (cut to 1023 UTF-16 units), or the default when the file or the
// key is missing or settings are off.
std::string readPlayerSetting(const PlayerSettingsFile& settings, std::string_view key, std::string_view defaultValue);

// Stores the value when settings are on, creating the file's folder first. Failures are silent: the
// old value stays.
void writePlayerSetting(const PlayerSettingsFile& settings, std::string_view key, std::string_view value);

}  // namespace player
