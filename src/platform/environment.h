#pragma once

// Environment variables. Unset and set-to-empty are told apart by environmentValue; the buffer
// readers behave like the system's fixed-buffer reads: a value that does not fit gives the empty text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value, or nothing when the variable is unset.
std::optional<std::string> environmentValue(std::string_view name);

// How the buffer of a fixed-size read counts: UTF-16 code units (wide reads) or bytes (narrow reads).
enum class EnvUnits { utf16, bytes };

// The value when it is 1 to bufferChars - 1 units long; the empty text when the variable is unset,
// empty, or bufferChars units long or longer.
std::string environmentString(std::string_view name, std::size_t bufferChars, EnvUnits units = EnvUnits::utf16);

// Whether the user's interface language is Vietnamese: the first of LANGUAGE, LC_ALL, LC_MESSAGES and
// LANG that is set and not empty begins with "vi".
bool userUiLanguageIsVietnamese();

void setEnvironment(std::string_view name, std::string_view value);
void unsetEnvironment(std::string_view name);

}  // namespace platform
