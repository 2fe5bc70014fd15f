#pragma once

// JSON reading and writing for the updater's files and manifests, over the platform's object model.
// Include only in files that work with JSON.

#include <string>
#include <string_view>

#include "platform/json.h"

namespace halvane_update {

// Parses an object (one leading UTF-8 byte-order mark dropped). Throws std::runtime_error
// "<name> is not valid JSON" for anything else.
platform::Json parseJsonObject(std::string_view utf8Text, std::string_view name);

// Members: a missing key or a value of another type gives the default; jsonString also takes a
// number, as its text with six significant digits.
std::string jsonString(const platform::Json& object, std::string_view key, std::string_view fallback);
double jsonNumber(const platform::Json& object, std::string_view key, double fallback);
bool jsonBool(const platform::Json& object, std::string_view key, bool fallback);

// A JSON string literal of the text, quotes included (malformed UTF-8 becomes U+FFFD).
std::string jsonQuote(std::string_view text);

}  // namespace halvane_update
