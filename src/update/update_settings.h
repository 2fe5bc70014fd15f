#pragma once

// The per-user update settings, update.ini in the settings folder (section "update").

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvane_update {

struct Settings {
  std::string channel = "stable";  // "stable" or "beta"
  bool autoCheck = true;
  bool autoDownload = true;
  bool installOnExit = true;
  std::uint32_t intervalHours = 6;  // 1..168
  std::string proxy = "system";     // "system", "none" or "host:port"
  std::string skippedVersion;
  std::string remindAfter;  // decimal 100-ns ticks since 1601-01-01 UTC
  std::string installId;    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::string lastCheck;    // decimal ticks
  std::string newestSigned;  // decimal ticks
};

// The most bytes update.ini may hold: a larger file is neither read nor written (it counts as
// unreadable), so that a huge file cannot hold up the program that reads it at start.
inline constexpr std::uint64_t kSettingsFileLimit = 65536;

// The settings of update.ini, read at once; a missing installId is made and written at once. A
// settings folder that is empty or not absolute gives the defaults (no installId) and touches
// nothing; a file over kSettingsFileLimit gives the defaults and a log line.
Settings readSettings(const std::filesystem::path& settingsFolder);
// Writes every stored key in one replacement of the file; failures are ignored.
void writeSettings(const std::filesystem::path& settingsFolder, const Settings& settings);

// The key's value in section "update", trimmed of blanks, tabs and line breaks; the default when the
// file or the key is missing.
std::string readIniString(const std::filesystem::path& iniPath, std::string_view key, std::string_view fallback);
// True for "1", "true" or "on" in any letter case.
bool readIniBool(const std::filesystem::path& iniPath, std::string_view key, bool fallback);

// A new random (version 4) GUID in registry form: 38 characters, upper-case hexadecimal digits in
// braces; empty when no random bytes can be had.
std::string newInstallId();

}  // namespace halvane_update
