/*
 * Wraps the platform's JSON model so that updater code meets one error type for bad documents and
 * plain defaults for bad members. Callers parse once with parseJsonObject and then read members
 * from the object by key.
 */
#include "update/update_json.h"

#include <stdexcept>

#include "platform/text.h"
#include "renderer/event_log.h"

namespace halvane_update {

platform::Json parseJsonObject(std::string_view text, std::string_view name) {
  // The mark is dropped from the view only; the caller's text stays as it is.
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  try {
    return platform::parseJsonObject(text);
  } catch (const platform::JsonError&) {
    // The parser's own detail is replaced by the document's name, which is what ends up in
    // messages.
    throw std::runtime_error(std::string(name) + " is not valid JSON");
  }
}

std::string jsonString(const platform::Json& object, std::string_view key, std::string_view fallback) {
  const platform::Json* value = platform::findValue(object, key);
  if (!value) return std::string(fallback);
  switch (platform::jsonKind(*value)) {
    case platform::JsonKind::string: return platform::asString(*value);
    // Six significant digits cannot carry a number such as 1234567 exactly, so longer values must
    // be stored as strings.
    case platform::JsonKind::number: return platform::formatGeneral(platform::asNumber(*value), 6);
    default: return std::string(fallback);
  }
}

double jsonNumber(const platform::Json& object, std::string_view key, double fallback) {
  const platform::Json* value = platform::findValue(object, key);
  // The null test comes first: a missing key gives no value to ask the kind of.
  return value && platform::jsonKind(*value) == platform::JsonKind::number ? platform::asNumber(*value) : fallback;
}

bool jsonBool(const platform::Json& object, std::string_view key, bool fallback) {
  const platform::Json* value = platform::findValue(object, key);
  return value && platform::jsonKind(*value) == platform::JsonKind::boolean ? platform::asBool(*value) : fallback;
}

std::string jsonQuote(std::string_view text) { return "\"" + player::jsonEscape(text) + "\""; }

}  // namespace halvane_update
