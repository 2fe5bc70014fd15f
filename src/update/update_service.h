#pragma once

// The update service this program trusts: its two hosts, the keys that sign its manifests and
// installers, the expected installer signer names and the product's web site. They come from the
// build; tests put throw-away keys and local hosts in their place for the life of a scope.

#include <string>
#include <utility>
#include <vector>

namespace halvane_update {

struct ServiceSettings {
  // Base URLs "https://host[:port]": the primary update host, then the fallback update host.
  std::vector<std::string> hosts;
  // Manifest signing keys: key id and the base64 text of its 72-byte P-256 public key blob.
  std::vector<std::pair<std::string, std::string>> manifestKeys;
  // Installer signing keys: signer name and the base64 text of its P-256 public key blob.
  std::vector<std::pair<std::string, std::string>> codeSigningKeys;
  // The publisher names the maker signs its installers under.
  std::vector<std::string> expectedSigners;
  // The product's public web site.
  std::string webSite;
};

// The settings the program was built with.
ServiceSettings builtServiceSettings();

// The settings in force: the built ones, or those of the innermost ScopedServiceSettings.
ServiceSettings serviceSettings();

// Test seam: replaces the settings in force until the object is destroyed.
class ScopedServiceSettings {
 public:
  explicit ScopedServiceSettings(ServiceSettings settings);
  ~ScopedServiceSettings();
  ScopedServiceSettings(const ScopedServiceSettings&) = delete;
  ScopedServiceSettings& operator=(const ScopedServiceSettings&) = delete;

 private:
  ServiceSettings previous_;
  bool hadPrevious_ = false;
};

}  // namespace halvane_update
