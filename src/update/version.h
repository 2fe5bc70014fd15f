#pragma once

// Version texts of the updater: "1.2.3", "v1.2.3.4", "0.8.0-beta.1.1", "1.2.3+build.7". Reading never
// fails (an unreadable text is an invalid version) and an invalid version is older than any valid one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvane_update {

struct Version {
  std::vector<std::uint64_t> numbers;  // 3 or 4 when valid
  std::vector<std::string> prerelease;  // empty for a release
  bool valid = false;
};

Version parseVersion(std::string_view text);

// -1, 0 or 1: a older than, equal to or newer than b.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace halvane_update
