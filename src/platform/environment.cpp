/*
 * Reads and changes the process environment under one mutex. Reads return copies, since the
 * pointer from getenv may stop being valid once a later setenv or unsetenv runs. The language and
 * buffer readers go through environmentValue, so they take the lock there and hold none
 * themselves.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <mutex>

#include "platform/text.h"

namespace platform {
namespace {
namespace environment_local {
std::mutex& envMutex() {
  static std::mutex m;
  return m;
}
}  // namespace environment_local
}  // namespace

std::optional<std::string> environmentValue(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(environment_local::envMutex());
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool userUiLanguageIsVietnamese() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::optional<std::string> value = environmentValue(name);
    // The first non-empty variable decides, even when a later one begins with "vi"; "vi_VN.UTF-8"
    // matches.
    if (value && !value->empty()) return value->rfind("vi", 0) == 0;
  }
  return false;
}

std::string environmentString(std::string_view name, std::size_t bufferChars, EnvUnits units) {
  const std::optional<std::string> value = environmentValue(name);
  if (!value || value->empty()) return std::string();
  const std::size_t length = units == EnvUnits::utf16 ? utf16Length(*value) : value->size();
  // One unit is left for a terminator: with bufferChars 4, "abc" is returned and "abcd" gives the
  // empty text.
  if (length >= bufferChars) return std::string();
  return *value;
}

void setEnvironment(std::string_view name, std::string_view value) {
  const std::string key(name), val(value);
  std::lock_guard lock(environment_local::envMutex());
  ::setenv(key.c_str(), val.c_str(), 1);
}

void unsetEnvironment(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(environment_local::envMutex());
  ::unsetenv(key.c_str());
}

}  // namespace platform
