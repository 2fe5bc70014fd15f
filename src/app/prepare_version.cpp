/*
 * Finds the stages of a prepared folder that are out of date, by comparing the version numbers
 * stamped in it with those in the tables here. checkPrepareVersion() reads the stamp, marks older
 * stages, spreads the mark to the stages that depend on them, and reports those whose output file
 * exists. The format functions turn that result into text. A number missing from the stamp counts
 * as 0, which is below every current version.
 */
#include "app/prepare_version.h"

#include <cmath>
#include <set>
#include <string_view>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace player {

namespace fs = std::filesystem;

// Raising a version makes the stage and its dependants stale: a new "geometry" also affects
// materials, lights, bindings and, through materials, textures. An unused dependency slot is
// nullptr.
const std::vector<PrepareStage>& prepareStages() {
  static const std::vector<PrepareStage> stages = {
      {"geometry", 1, "scene.olr", {nullptr, nullptr}},
      {"materials", 3, "materials.bin", {"geometry", nullptr}},
      {"textures", 1, "materials.k3bc", {"materials", nullptr}},
      {"lights", 3, "lights.bin", {"geometry", nullptr}},
      {"environment", 1, "environment.bin", {nullptr, nullptr}},
      {"bindings", 1, "bindings.json", {"geometry", nullptr}},
  };
  return stages;
}

// Producers have no stage of their own: an older one makes "materials" stale.
const std::vector<PrepareProducer>& prepareProducers() {
  static const std::vector<PrepareProducer> producers = {
      {"material-compiler", 1, "material-records.bin"},
      {"texture-service", 1, "material-records.bin"},
  };
  return producers;
}

bool pathExists(const fs::path& path, std::error_code& error) {
  // The standard test clears the code whenever the status was read (also for a missing path).
  return fs::exists(path, error) && !error;
}

namespace {
namespace prepare_version_local {

bool fileExists(const fs::path& folder, const char* name) {
  std::error_code error;
  return pathExists(folder / name, error);
}

// A stamped number: truncated toward zero to a signed 64-bit value, of which the low 32 bits count.
std::uint32_t stampedVersion(double value) {
  // 3.9 gives 3, -1 gives 4294967295, and infinity or NaN gives 0.
  if (!std::isfinite(value)) return 0;
  const double truncated = std::trunc(value);
  // The signed 64-bit range is [-2^63, 2^63).
  if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(truncated)));
}

std::string readStampText(const fs::path& path) {
  try {
    return platform::readFile(path);
  } catch (...) {
    return std::string();
  }
}

// The format text decides whether the folder counts as stamped; an early return leaves the status
// as it came in.
void readStamp(const fs::path& folder, PrepareVersionStatus& status) {
  std::error_code error;
  if (!pathExists(folder / kPrepareVersionFileName, error)) return;
  const std::string text = readStampText(folder / kPrepareVersionFileName);
  platform::Json root;
  try {
    root = platform::parseJsonObject(text);
    const std::optional<std::string> format = platform::findString(root, "format");
    if (!format || *format != kPrepareVersionFormat) return;
  } catch (const platform::JsonError&) {
    return;
  }
  status.stamped = true;
  try {
    const platform::Json empty = platform::jsonObject();
    const platform::Json* stages = platform::findObject(root, "stages");
    for (const PrepareStage& stage : prepareStages()) {
      // A missing entry is stored as 0, so a full read leaves a number for each stage.
      const platform::Json* entry = stages ? platform::findObject(*stages, stage.name) : nullptr;
      const double version = entry ? platform::getNumber(*entry, "version", 0.0) : 0.0;
      status.stageVersions[stage.name] = stampedVersion(version);
    }
    const platform::Json* materials = platform::findObject(root, "materials");
    const platform::Json* products = materials ? platform::findObject(*materials, "products") : nullptr;
    for (const PrepareProducer& producer : prepareProducers()) {
      const double version = products ? platform::getNumber(*products, producer.name, 0.0) : 0.0;
      status.productVersions[producer.name] = stampedVersion(version);
    }
  } catch (const platform::JsonError&) {
    // Takes back only the flag; numbers stored before the error remain.
    status.stamped = false;
  }
}

}  // namespace prepare_version_local
}  // namespace

PrepareVersionStatus checkPrepareVersion(const fs::path& folder) {
  PrepareVersionStatus status;
  prepare_version_local::readStamp(folder, status);

  std::set<std::string> stale;
  for (const PrepareStage& stage : prepareStages()) {
    // emplace() keeps a number that was read and adds 0 where there is none.
    const auto [entry, inserted] = status.stageVersions.emplace(stage.name, 0u);
    if (entry->second < stage.currentVersion) stale.insert(stage.name);
  }
  for (const PrepareProducer& producer : prepareProducers()) {
    const auto found = status.productVersions.find(producer.name);
    const std::uint32_t stamped = found == status.productVersions.end() ? 0u : found->second;
    // The number counts only if the producer's file is there, so a folder without it is not made
    // stale by this test.
    if (stamped < producer.currentVersion && prepare_version_local::fileExists(folder, producer.file)) stale.insert("materials");
  }
  // Repeats until a pass adds nothing, so chains resolve whatever the table order. It ends because
  // the set only grows.
  for (bool changed = true; changed;) {
    changed = false;
    for (const PrepareStage& stage : prepareStages()) {
      for (const char* dependency : stage.dependencies) {
        if (dependency && stale.count(dependency) && !stale.count(stage.name)) {
          stale.insert(stage.name);
          changed = true;
        }
      }
    }
  }
  // The file test comes last: a stage without its file is not reported, yet has already passed its
  // staleness on.
  for (const PrepareStage& stage : prepareStages()) {
    if (stale.count(stage.name) && prepare_version_local::fileExists(folder, stage.file)) status.staleStages.emplace_back(stage.name);
  }
  return status;
}

// Gives, for example, "geometry v0 -> 1, materials v2 -> 3". A stage that is stale only through a
// dependency can show equal numbers, as in "textures v1 -> 1".
std::string formatStaleStages(const PrepareVersionStatus& status) {
  std::string text;
  for (const std::string& name : status.staleStages) {
    if (!text.empty()) text += ", ";
    const auto stamped = status.stageVersions.find(name);
    std::uint32_t current = 0;
    for (const PrepareStage& stage : prepareStages()) {
      if (name == stage.name) current = stage.currentVersion;
    }
    text += name + " v" + platform::formatUInt(stamped == status.stageVersions.end() ? 0u : stamped->second) +
            " -> " + platform::formatUInt(current);
  }
  return text;
}

// An unstamped folder holding none of the files still reads "current stamped=0 stages=-", since
// only reported stages count.
std::string prepareVersionLogLine(const PrepareVersionStatus& status) {
  const bool current = status.staleStages.empty();
  return std::string("PREPARE VERSION ") + (current ? "current" : "stale") + " stamped=" +
         (status.stamped ? "1" : "0") + " stages=" + (current ? std::string("-") : formatStaleStages(status));
}

}  // namespace player
