/*
 * Turns the build's text constants into the hosts, keys, signer names and web site the updater
 * works with, and lets a scope replace them. serviceSettings prefers the replacement and otherwise
 * parses the constants anew at each call. The replacement is one process-wide slot behind one
 * mutex, so a scope in one thread changes what every thread sees.
 */
#include "update/update_service.h"

#include <mutex>
#include <optional>
#include <string_view>

#include "update_service_build.h"

namespace halvane_update {
namespace {
namespace update_service_local {

// Empty items vanish: "a;;b;" gives "a" and "b". The items are copies and do not depend on the
// text afterwards.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    const std::string_view item = text.substr(0, end);
    if (!item.empty()) out.emplace_back(item);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// "name<separator>value" items of a list.
std::vector<std::pair<std::string, std::string>> splitPairs(std::string_view text, char separator) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& item : splitList(text)) {
    // Splits at the first separator only, so with '=' the item "Name=QUI=" gives "Name" and
    // "QUI=", keeping the base64 padding. An item without a separator is dropped.
    const std::size_t at = item.find(separator);
    if (at != std::string::npos) out.emplace_back(item.substr(0, at), item.substr(at + 1));
  }
  return out;
}

std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}

// Empty means that the built settings are in force. Touch it only while holding overrideMutex.
std::optional<ServiceSettings>& overrideSettings() {
  static std::optional<ServiceSettings> settings;
  return settings;
}

}  // namespace update_service_local
}  // namespace

ServiceSettings builtServiceSettings() {
  ServiceSettings s;
  s.hosts = {HALVANE_UPDATE_PRIMARY_HOST_TEXT, HALVANE_UPDATE_FALLBACK_HOST_TEXT};
  s.manifestKeys = update_service_local::splitPairs(HALVANE_UPDATE_KEYS_TEXT, ':');
  s.codeSigningKeys = update_service_local::splitPairs(HALVANE_CODE_SIGNING_KEYS_TEXT, '=');
  s.expectedSigners = update_service_local::splitList(HALVANE_UPDATE_SIGNERS_TEXT);
  s.webSite = HALVANE_WEBSITE_TEXT;
  return s;
}

// Returns a copy made under the lock, so a caller's settings stay valid after the scope that
// supplied them has ended.
ServiceSettings serviceSettings() {
  std::lock_guard lock(update_service_local::overrideMutex());
  if (update_service_local::overrideSettings()) return *update_service_local::overrideSettings();
  return builtServiceSettings();
}

// Saves the settings of an enclosing scope, which makes scopes nest. They must end in reverse
// order of creation, or an outer one would restore its state over an inner one still alive.
ScopedServiceSettings::ScopedServiceSettings(ServiceSettings settings) {
  std::lock_guard lock(update_service_local::overrideMutex());
  if (update_service_local::overrideSettings()) {
    previous_ = std::move(*update_service_local::overrideSettings());
    hadPrevious_ = true;
  }
  update_service_local::overrideSettings() = std::move(settings);
}

ScopedServiceSettings::~ScopedServiceSettings() {
  std::lock_guard lock(update_service_local::overrideMutex());
  // Without an enclosing scope the slot is emptied, which brings the built settings back.
  if (hadPrevious_) update_service_local::overrideSettings() = std::move(previous_);
  else update_service_local::overrideSettings().reset();
}

}  // namespace halvane_update
