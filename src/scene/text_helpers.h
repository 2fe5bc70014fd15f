#pragma once

// Small text, path and environment helpers shared by the whole program. Header-only, over the
// platform layer, so that every library can use them without linking the application.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace player {

// --- To UTF-8 ------------------------------------------------------------------------------------
// The program's text is UTF-8 already; these give well-formed UTF-8 from any text it holds.
// Unpaired surrogates and malformed sequences become U+FFFD; embedded zero characters are kept.

inline std::string toUtf8(std::u16string_view text) {
  if (text.empty()) return std::string();
  return platform::utf16ToUtf8(text);
}
inline std::string toUtf8(const std::u16string& text) { return toUtf8(std::u16string_view(text)); }
inline std::string toUtf8(std::string_view text) {
  if (text.empty()) return std::string();
  return platform::repairUtf8(text);
}
inline std::string toUtf8(const std::string& text) { return toUtf8(std::string_view(text)); }
inline std::string toUtf8(const char* text) { return toUtf8(std::string_view(text ? text : "")); }
inline std::string toUtf8(const std::filesystem::path& path) { return toUtf8(std::string_view(path.native())); }

// --- Environment ---------------------------------------------------------------------------------

// The variable's value when it is 1 to 32,767 UTF-16 units long; the empty text when it is unset,
// empty or longer.
inline std::string getEnvironmentString(std::string_view name) {
  return platform::environmentString(name, 32768, platform::EnvUnits::utf16);
}

// --- Program and user folders --------------------------------------------------------------------

// The running program's file.
inline std::filesystem::path executablePath() { return platform::executablePath(); }

// The user's known folder, created when missing; the empty path when it cannot be found or made.
inline std::filesystem::path knownFolderPath(platform::KnownFolder folder) {
  return platform::knownFolder(folder, true);
}

// --- Case ----------------------------------------------------------------------------------------
// Only the letters A to Z change; every other character stays as it is.

inline std::string upperCase(std::string text) { return platform::asciiUpper(text); }
inline std::string lowerCase(std::string text) { return platform::asciiFold(text); }

}  // namespace player
