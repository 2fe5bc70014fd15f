/*
 * Looks the variable up anew on each call, so "5" gives 5, while "12", "8", an empty value or a
 * null name gives the default.
 */
#include "renderer/read_env_digit.h"

#include <optional>
#include <string>

#include "platform/environment.h"

int readEnvDigit(const char* name, int defaultValue) {
  if (name == nullptr) return defaultValue;
  const std::optional<std::string> value = platform::environmentValue(name);
  if (!value || value->size() != 1 || (*value)[0] < '0' || (*value)[0] > '7') return defaultValue;
  return (*value)[0] - '0';
}
