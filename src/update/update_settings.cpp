/*
 * Loads and stores the updater's per-user settings in update.ini and makes the installation id.
 * readSettings takes one snapshot of the file and draws every value from it, cleaning up or
 * replacing unusable channel and interval values on the way. It also writes when the id is
 * missing, so a first read can create the folder and the file. writeSettings stores the caller's
 * whole copy.
 */
#include "update/update_settings.h"

#include <array>

#include "gpu/trim_whitespace.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "update/update_log.h"

namespace halvane_update {

namespace fs = std::filesystem;

namespace {
namespace update_settings_local {

constexpr const char* kSection = "update";
// The length limit handed to the reader for each value.
constexpr std::size_t kValueBufferChars = 2048;

fs::path iniFile(const fs::path& settingsFolder) { return settingsFolder / "update.ini"; }

// A relative folder would put update.ini wherever the working directory happens to be.
bool usableFolder(const fs::path& folder) { return !folder.empty() && folder.is_absolute(); }

// The leading decimal number (optional white space and sign) as an unsigned 32-bit count clamped to
// 1..168: no number gives 1, a negative or too large one 168.
std::uint32_t intervalFromText(std::string_view text) {
  const platform::IntParse parsed = platform::parseIntPrefix(text);
  // The status is tested before the value is used. "24h" gives 24, "0" gives 1, and "-3" or "500"
  // gives 168.
  if (parsed.status == platform::ParseStatus::invalid) return 1;
  if (parsed.status == platform::ParseStatus::outOfRange || parsed.value < 0 || parsed.value > 168) return 168;
  return parsed.value == 0 ? 1 : static_cast<std::uint32_t>(parsed.value);
}

std::string snapshotString(const platform::IniSnapshot& ini, std::string_view key, std::string_view fallback) {
  return gpu::trimWhitespace(ini.readString(kSection, key, fallback, kValueBufferChars));
}

// The default travels as text through the same comparison. A key that is present with another
// word, such as "yes", is therefore false even when the default is true.
bool snapshotBool(const platform::IniSnapshot& ini, std::string_view key, bool fallback) {
  const std::string text = platform::asciiFold(snapshotString(ini, key, fallback ? "1" : "0"));
  return text == "1" || text == "true" || text == "on";
}

}  // namespace update_settings_local
}  // namespace

// Each call reads the file anew, so two calls may see different states of it; values that must
// agree belong in one snapshot, as in readSettings.
std::string readIniString(const fs::path& iniPath, std::string_view key, std::string_view fallback) {
  return update_settings_local::snapshotString(platform::IniSnapshot(iniPath), key, fallback);
}

bool readIniBool(const fs::path& iniPath, std::string_view key, bool fallback) {
  return update_settings_local::snapshotBool(platform::IniSnapshot(iniPath), key, fallback);
}

std::string newInstallId() {
  std::array<std::uint8_t, 16> bytes{};
  // No id is better than a predictable one: the result stays empty, and readSettings tries again
  // on its next call.
  if (!platform::randomBytes(bytes.data(), bytes.size())) return {};
  // Keeps the low four bits and sets the high ones: 0xFF becomes 0x4F, so the third group starts
  // with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, A or B.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = platform::asciiUpper(platform::hexLower(bytes.data(), bytes.size()));
  // The 32 digits are cut at 8, 12, 16 and 20; four hyphens and two braces bring the length to 38.
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20) + "}";
}

Settings readSettings(const fs::path& settingsFolder) {
  Settings s;
  if (!update_settings_local::usableFolder(settingsFolder)) return s;
  const fs::path path = update_settings_local::iniFile(settingsFolder);
  // One snapshot serves all keys below, so they come from the same state of the file.
  const platform::IniSnapshot ini(path, kSettingsFileLimit);
  if (ini.status() == platform::IniSnapshot::Status::tooLarge)
    appendLog("settings: " + path.string() + " is larger than " + platform::formatUInt(kSettingsFileLimit) +
              " bytes and is not read; the defaults are used");
  // Folding comes before the comparison, so "Beta" in the file is accepted as "beta"; any other
  // word falls back to stable.
  s.channel = platform::asciiFold(update_settings_local::snapshotString(ini, "channel", "stable"));
  if (s.channel != "stable" && s.channel != "beta") s.channel = "stable";
  s.autoCheck = update_settings_local::snapshotBool(ini, "autoCheck", true);
  s.autoDownload = update_settings_local::snapshotBool(ini, "autoDownload", true);
  s.installOnExit = update_settings_local::snapshotBool(ini, "installOnExit", true);
  // The default goes through the same parser as a stored value, so the result is within 1..168
  // either way.
  s.intervalHours = update_settings_local::intervalFromText(update_settings_local::snapshotString(ini, "intervalHours", "6"));
  s.proxy = update_settings_local::snapshotString(ini, "proxy", "system");
  s.skippedVersion = update_settings_local::snapshotString(ini, "skippedVersion", "");
  s.remindAfter = update_settings_local::snapshotString(ini, "remindAfter", "");
  s.installId = update_settings_local::snapshotString(ini, "installId", "");
  s.lastCheck = update_settings_local::snapshotString(ini, "lastCheck", "");
  s.newestSigned = update_settings_local::snapshotString(ini, "newestSigned", "");
  // Also reached when the file was too large to read. The write below has the same size limit, so
  // that id lasts only for the returned settings and the next read makes another.
  if (s.installId.empty()) {
    s.installId = newInstallId();
    if (!s.installId.empty()) {
      // The folder is created only when there is an id to store; reading a file that has one
      // writes nothing.
      platform::createDirectories(settingsFolder);
      platform::iniWriteStrings(path, update_settings_local::kSection, {{"installId", s.installId}}, platform::IniEncoding::utf8,
                                kSettingsFileLimit);
    }
  }
  return s;
}

void writeSettings(const fs::path& settingsFolder, const Settings& settings) {
  if (!update_settings_local::usableFolder(settingsFolder)) return;
  platform::createDirectories(settingsFolder);
  // All keys are written from the caller's copy, so a value changed in the file since that copy
  // was read is overwritten. The interval is stored as given, because its range is applied on
  // reading.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"channel", settings.channel},
      {"autoCheck", settings.autoCheck ? "1" : "0"},
      {"autoDownload", settings.autoDownload ? "1" : "0"},
      {"installOnExit", settings.installOnExit ? "1" : "0"},
      {"intervalHours", platform::formatUInt(settings.intervalHours)},
      {"proxy", settings.proxy},
      {"skippedVersion", settings.skippedVersion},
      {"remindAfter", settings.remindAfter},
      {"installId", settings.installId},
      {"lastCheck", settings.lastCheck},
      {"newestSigned", settings.newestSigned},
  };
  platform::iniWriteStrings(update_settings_local::iniFile(settingsFolder), update_settings_local::kSection, values, platform::IniEncoding::utf8, kSettingsFileLimit);
}

}  // namespace halvane_update
