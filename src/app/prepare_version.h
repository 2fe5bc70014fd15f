#pragma once

// The prepared-data stamp "prepare-version.json" of a scene folder: with which versions of the
// preparing stages the scene data was made. The player only reads it, works out which stages are
// stale and logs one line; the load goes on whatever the check finds.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace player {

struct PrepareVersionStatus {
  bool stamped = false;  // a stamp of the right format was found and read completely
  std::map<std::string, std::uint32_t> stageVersions;    // every stage after the check (0: none)
  std::map<std::string, std::uint32_t> productVersions;  // the stamped producer versions
  std::vector<std::string> staleStages;                  // stale stages whose files exist, in table order
};

// One row of the stage table.
struct PrepareStage {
  const char* name;
  std::uint32_t currentVersion;
  const char* file;
  const char* dependencies[2];  // nullptr where unused
};

// One row of the producer table: a producer whose output, when present, makes "materials" stale
// if the stamp records an older producer version.
struct PrepareProducer {
  const char* name;
  std::uint32_t currentVersion;
  const char* file;
};

inline constexpr const char* kPrepareVersionFileName = "prepare-version.json";
inline constexpr const char* kPrepareVersionFormat = "HalvanePrepareVersion";

const std::vector<PrepareStage>& prepareStages();
const std::vector<PrepareProducer>& prepareProducers();

// Checks the stamp of the folder. Never throws for a missing, unreadable or malformed stamp.
PrepareVersionStatus checkPrepareVersion(const std::filesystem::path& folder);

// "geometry v0 -> 1, materials v0 -> 3"; empty for an empty list.
std::string formatStaleStages(const PrepareVersionStatus& status);

// "PREPARE VERSION current stamped=1 stages=-" or "PREPARE VERSION stale stamped=0 stages=...".
std::string prepareVersionLogLine(const PrepareVersionStatus& status);

// True when the status of the path is known and it exists (of any type). The query's error code is
// passed out, and cleared when the status was read.
bool pathExists(const std::filesystem::path& path, std::error_code& error);

}  // namespace player
