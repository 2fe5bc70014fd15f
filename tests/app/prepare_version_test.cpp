/*
 * Builds folders with stage files and a prepare-version.json stamp and checks which stages
 * checkPrepareVersion reports as stale. A stage is listed when its output file is present and its
 * own version, that of a stage it depends on, or that of a producer is too low; without a stamp
 * the versions count as 0. The status then goes to formatStaleStages and prepareVersionLogLine,
 * whose exact text is compared. Stage files hold a single x, since their presence is what counts
 * here. The last test covers pathExists on its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/prepare_version.h"
#include "log_files_util.h"

namespace prepare_version_test {

namespace {

namespace fs = std::filesystem;
using log_files_test::freshFolder;
using log_files_test::writeBytes;
using player::checkPrepareVersion;
using player::formatStaleStages;
using player::PrepareVersionStatus;
using player::prepareVersionLogLine;

void touch(const fs::path& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) writeBytes(folder / name, "x");
}

// One output file for each of the six stages, in the order in which stages are reported: geometry,
// materials, textures (materials.k3bc), lights, environment and bindings.
const std::vector<std::string> kAllStageFiles = {"scene.olr",  "materials.bin",   "materials.k3bc",
                                                 "lights.bin", "environment.bin", "bindings.json"};

// Joins raw JSON text instead of building values, so that a test can pass in members of the wrong
// type. The stages and products are the insides of their objects; the format brings its own comma,
// so it can be left out whole and the rest stays valid JSON.
std::string stamp(const std::string& stages, const std::string& products = R"("material-compiler":1,"texture-service":1)",
                  const std::string& format = R"("format":"HalvanePrepareVersion",)") {
  return "{" + format + R"("stages":{)" + stages + R"(},"materials":{"products":{)" + products +
         R"(}},"texture_size":2048,"rgba8_dropped":true})";
}

// The versions at which no stage is stale: 3 for materials and lights, 1 for the others.
const std::string kCurrentStages =
    R"("geometry":{"version":1},"materials":{"version":3},"textures":{"version":1},)"
    R"("lights":{"version":3},"environment":{"version":1},"bindings":{"version":1})";

TEST(PrepareVersion, NoStampMakesEveryPresentStageStaleAtVersionZero) {
  const fs::path folder = freshFolder();
  touch(folder, {"scene.olr", "materials.bin", "lights.bin"});
  const PrepareVersionStatus status = checkPrepareVersion(folder);
  EXPECT_FALSE(status.stamped);
  // Every stage gets a version entry, with or without a file; the line below lists only the three
  // that have one.
  EXPECT_EQ(status.stageVersions.size(), 6u);
  EXPECT_EQ(prepareVersionLogLine(status),
            "PREPARE VERSION stale stamped=0 stages=geometry v0 -> 1, materials v0 -> 3, lights v0 -> 3");
}

TEST(PrepareVersion, CurrentStampGivesTheCurrentLine) {
  const fs::path folder = freshFolder();
  touch(folder, kAllStageFiles);
  // This file makes the version of material-compiler count, as the producer cases further down
  // show. At version 1 it leaves nothing stale.
  touch(folder, {"material-records.bin"});
  writeBytes(folder / "prepare-version.json", stamp(kCurrentStages));
  const PrepareVersionStatus status = checkPrepareVersion(folder);
  EXPECT_TRUE(status.stamped);
  EXPECT_TRUE(status.staleStages.empty());
  EXPECT_EQ(formatStaleStages(status), "");
  // An empty list is logged as a dash, so the field is never blank.
  EXPECT_EQ(prepareVersionLogLine(status), "PREPARE VERSION current stamped=1 stages=-");
  EXPECT_EQ(status.productVersions.at("material-compiler"), 1u);
}

TEST(PrepareVersion, StalenessFollowsDependenciesAndPresentFiles) {
  struct Case {
    const char* what;
    std::string stamp;
    std::vector<std::string> files;
    std::vector<std::string> stale;
  };
  // Only geometry is too low. Materials, textures, lights and bindings are listed with it because
  // they depend on it; environment does not.
  const std::string geometryZero =
      R"("geometry":{"version":0},"materials":{"version":3},"textures":{"version":1},)"
      R"("lights":{"version":3},"environment":{"version":1},"bindings":{"version":1})";
  // Geometry 7 is above 1, and materials 4.9 is cut to 4, above 3. A test for inequality would
  // call both stale; only a lower version does.
  const std::string aboveCurrent =
      R"("geometry":{"version":7},"materials":{"version":4.9},"textures":{"version":1},)"
      R"("lights":{"version":3},"environment":{"version":1},"bindings":{"version":1})";
  // In the second case materials is stale too but has no materials.bin, so it is left out, while
  // textures is listed through materials.k3bc. The third and fourth both stamp material-compiler
  // 0; the fourth lacks material-records.bin, and so the old producer has no effect.
  const std::vector<Case> cases = {
      {"geometry 0 reaches its dependants", stamp(geometryZero), kAllStageFiles,
       {"geometry", "materials", "textures", "lights", "bindings"}},
      {"stale stages without files are not listed", stamp(geometryZero), {"scene.olr", "materials.k3bc"},
       {"geometry", "textures"}},
      {"an old producer makes materials and textures stale",
       stamp(kCurrentStages, R"("material-compiler":0,"texture-service":1)"),
       {"scene.olr", "materials.bin", "materials.k3bc", "material-records.bin"}, {"materials", "textures"}},
      {"an old producer without its output changes nothing",
       stamp(kCurrentStages, R"("material-compiler":0)"), {"scene.olr", "materials.bin", "materials.k3bc"}, {}},
      {"a stamped version above the current one counts as current", stamp(aboveCurrent), kAllStageFiles, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files left from the case before would make further stages present, so each case has its own
    // folder.
    const fs::path folder = freshFolder();
    touch(folder, c.files);
    writeBytes(folder / "prepare-version.json", c.stamp);
    const PrepareVersionStatus status = checkPrepareVersion(folder);
    EXPECT_TRUE(status.stamped);
    EXPECT_EQ(status.staleStages, c.stale);
  }
}

TEST(PrepareVersion, UnusableStampsCountAsNoStamp) {
  // The first three are valid JSON with current stage versions, so the format alone rules them
  // out. The expected line still shows geometry at v0: nothing is taken over from such a stamp.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no format", stamp(kCurrentStages, R"("material-compiler":1)", "")},
      {"another format", stamp(kCurrentStages, R"("material-compiler":1)", R"("format":"Other",)")},
      {"a format that is not text", stamp(kCurrentStages, R"("material-compiler":1)", R"("format":1,)")},
      {"not JSON", "{\"format\":\"HalvanePrepareVersion\","},
      {"not an object", "[1,2]"},
      {"empty", ""},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    const fs::path folder = freshFolder();
    touch(folder, {"scene.olr", "environment.bin"});
    writeBytes(folder / "prepare-version.json", text);
    const PrepareVersionStatus status = checkPrepareVersion(folder);
    EXPECT_FALSE(status.stamped);
    EXPECT_EQ(prepareVersionLogLine(status),
              "PREPARE VERSION stale stamped=0 stages=geometry v0 -> 1, environment v0 -> 1");
  }
}

TEST(PrepareVersion, AMemberOfTheWrongTypeEndsTheReadButKeepsWhatWasRead) {
  const fs::path folder = freshFolder();
  touch(folder, kAllStageFiles);
  writeBytes(folder / "prepare-version.json",
             stamp(R"("geometry":{"version":1},"materials":{"version":"3"},"lights":{"version":3})"));
  const PrepareVersionStatus status = checkPrepareVersion(folder);
  // Materials holds the text "3" where a number is needed, and the read stops there. Geometry,
  // read before it, keeps its 1 and is not listed as stale although stamped is false; lights stays
  // at 0 although the stamp says 3.
  EXPECT_FALSE(status.stamped);
  EXPECT_EQ(status.stageVersions.at("geometry"), 1u);
  EXPECT_EQ(status.stageVersions.at("materials"), 0u);
  EXPECT_EQ(status.stageVersions.at("lights"), 0u);  // never reached
  EXPECT_EQ(formatStaleStages(status),
            "materials v0 -> 3, textures v0 -> 1, lights v0 -> 3, environment v0 -> 1, bindings v0 -> 1");
}

TEST(PrepareVersion, NumbersAreTruncatedToTheLow32BitsOfASigned64BitValue) {
  // The fraction is dropped first, so 2.99 gives 2 and -0.5 gives 0. Then the low 32 bits are
  // kept: 4294967299 is 2^32 + 3 and gives 3, and -1 gives all bits set. 1e30 does not fit in 64
  // bits and gives 0.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"2.99", 2u}, {"-1", 0xFFFFFFFFu}, {"4294967299", 3u}, {"1e30", 0u}, {"-0.5", 0u}};
  for (const auto& [number, expected] : cases) {
    SCOPED_TRACE(number);
    const fs::path folder = freshFolder();
    // The folder has no stage files, so no stage can be listed; the versions are read from the
    // stamp all the same.
    writeBytes(folder / "prepare-version.json", stamp(R"("lights":{"version":)" + number + "}"));
    EXPECT_EQ(checkPrepareVersion(folder).stageVersions.at("lights"), expected);
  }
}

TEST(PrepareVersion, PathExistsTellsMissingFromUnknown) {
  const fs::path folder = freshFolder();
  writeBytes(folder / "file", "x");
  // The error is set beforehand to show that a successful call clears it.
  std::error_code error = std::make_error_code(std::errc::io_error);
  EXPECT_TRUE(player::pathExists(folder / "file", error));
  EXPECT_FALSE(error);
  // A missing path is a definite answer, not a failure, so the error stays clear.
  EXPECT_FALSE(player::pathExists(folder / "missing", error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(player::pathExists(folder / "file" / "below", error));  // ENOTDIR: status unknown
  EXPECT_TRUE(player::pathExists(folder, error));
}

}  // namespace

}  // namespace prepare_version_test
