#pragma once

// Helpers for the tables of the section-reader tests: run a reader on JSON text and tell what it
// raised.

#include <stdexcept>
#include <string>

#include "platform/json.h"

namespace sectiontest {

inline const std::string kJsonFault = "<json layer>";

// One row of a reader table: the JSON text and what reading it raises ("" when accepted).
struct Case {
  std::string text;
  std::string failure;
};

inline platform::Json json(const std::string& text) { return platform::parseJson(text); }

// The runtime error's message, kJsonFault for a JSON-layer error, "" when nothing was raised.
template <typename F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const platform::JsonError&) {
    return kJsonFault;
  } catch (const std::runtime_error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected kind: ") + e.what();
  }
  return "";
}

// Repeats a JSON element text count times inside an array.
inline std::string arrayOf(const std::string& element, std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  return text + "]";
}

}  // namespace sectiontest
