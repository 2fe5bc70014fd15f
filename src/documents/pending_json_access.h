/*
 * Checks numbers taken from a JSON object and turns each rejection into a std::runtime_error, so
 * one bad value ends the read that asked for it.
 */
#pragma once

// Stand-in for the shared JSON access helpers until that layer lands; removed then.

#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/text.h"

[[noreturn]] inline void refuse(std::string_view message) { throw std::runtime_error(std::string(message)); }

inline float readRangedNumber(const platform::Json& object, std::string_view key, double fallback, double minimum,
                              double maximum) {
  const double value = platform::getNumber(object, key, fallback);
  // NaN fails both comparisons and so needs the isfinite test. The slack admits a value without
  // clamping it: with a maximum of 1, 1.00005 is returned as it stands and 1.001 is refused.
  if (!std::isfinite(value) || value < minimum - 0.0001 || value > maximum + 0.0001) {
    refuse("Project contains an invalid numeric value");
  }
  return static_cast<float>(value);
}

inline std::string narrowForMessage(std::string_view text) {
  const std::u16string wide = platform::utf8ToUtf16(text);
  std::string out;
  // A character stored as a surrogate pair gives two question marks.
  for (const char16_t unit : wide) out.push_back(unit > 127 ? '?' : static_cast<char>(unit));
  return out;
}
