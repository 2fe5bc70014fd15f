/*
 * Checks two steps of loading a project: marking instances with the clippers that apply to them,
 * and turning errors thrown in a stage into a SceneDataError that names the stage. The marking
 * tests compare the contributionAndFlags words, in whose low byte each clipper has one bit, the
 * first clipper the lowest. The stage tests give runSceneStage operations that throw, and
 * makeAsset a scene file that cannot load.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "app/project_stage.h"
#include "log_files_util.h"
#include "package/package_error.h"
#include "platform/json.h"
#include "support/olr_writer.h"

namespace project_stage_test {

namespace {

using player::markClipperInstances;
using player::runSceneStage;

// The word is what each record holds before marking, so a test can tell which bits survive.
std::vector<InstanceRecord> instances(std::size_t count, std::uint32_t word = 0) {
  std::vector<InstanceRecord> list(count);
  for (InstanceRecord& r : list) r.contributionAndFlags = word;
  return list;
}

Clipper clipper(ClipperListMode mode, std::vector<ClipperSpan> spans, bool enabled = true) {
  Clipper c;
  // Present stays true in all cases, so a disabled clipper is one that exists but is switched off.
  c.present = true;
  c.enabled = enabled;
  c.listMode = mode;
  c.instances = std::move(spans);
  return c;
}

std::vector<std::uint32_t> masks(const std::vector<InstanceRecord>& list) {
  std::vector<std::uint32_t> out;
  for (const InstanceRecord& r : list) out.push_back(r.contributionAndFlags);
  return out;
}

TEST(ClipperMarking, ModesSpansAndLimits) {
  using M = ClipperListMode;
  struct Case {
    const char* what;
    std::vector<Clipper> clippers;
    std::size_t count;
    std::vector<std::uint32_t> expected;
  };
  // A span is a first index and a count: {5, 3} covers 5 to 7, of which six instances have only
  // number 5. In the last case instance 1 lies inside the second clipper's span, bit value 2, and
  // outside the third's excluded one, bit value 4, hence 2 | 4.
  const std::vector<Case> cases = {
      {"mode 2 with a span past the end marks what exists", {clipper(M::include, {{5, 3}})}, 6, {0, 0, 0, 0, 0, 1}},
      {"mode 1 marks everything outside the spans", {clipper(M::exclude, {{1, 2}})}, 4, {1, 0, 0, 1}},
      {"mode 1 without spans marks nothing", {clipper(M::exclude, {})}, 3, {0, 0, 0}},
      {"mode 2 without spans marks nothing", {clipper(M::include, {})}, 3, {0, 0, 0}},
      {"mode 0 marks nothing", {clipper(M::every, {{0, 3}})}, 3, {0, 0, 0}},
      {"another mode without spans marks everything", {clipper(static_cast<M>(7), {})}, 2, {1, 1}},
      {"another mode with spans works like mode 1", {clipper(static_cast<M>(-1), {{0, 1}})}, 2, {0, 1}},
      {"a disabled clipper leaves its bit clear", {clipper(M::include, {{0, 2}}, false)}, 2, {0, 0}},
      {"overlapping spans are harmless", {clipper(M::include, {{0, 2}, {1, 2}})}, 4, {1, 1, 1, 0}},
      {"each clipper has its bit",
       {clipper(M::include, {{0, 1}}), clipper(M::include, {{1, 1}}), clipper(M::exclude, {{0, 1}})},
       2,
       {1, 2 | 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<InstanceRecord> list = instances(c.count);
    markClipperInstances(c.clippers, list);
    EXPECT_EQ(masks(list), c.expected);
  }
}

TEST(ClipperMarking, OnlyTheFirstEightClippersAndOnlyTheLowByte) {
  // Each clipper excludes only instance 5, which a list of two does not have, so each applies to
  // both instances. The first eight fill the low byte, turning 5A into FF.
  std::vector<Clipper> ten(10, clipper(ClipperListMode::exclude, {{5, 1}}));
  // Flags in the high byte and contribution bits above the mask stay; old mask bits are cleared.
  std::vector<InstanceRecord> list = instances(2, 0xAB00'0F5Au);
  markClipperInstances(ten, list);
  EXPECT_EQ(masks(list), (std::vector<std::uint32_t>{0xAB00'0FFFu, 0xAB00'0FFFu}));
  // Marking the same records again changes nothing, so the call may be repeated.
  markClipperInstances(ten, list);
  EXPECT_EQ(masks(list), (std::vector<std::uint32_t>{0xAB00'0FFFu, 0xAB00'0FFFu}));
  // An empty clipper list still clears the low byte, so marks of clippers that are gone do not
  // linger.
  markClipperInstances({}, list);
  EXPECT_EQ(masks(list), (std::vector<std::uint32_t>{0xAB00'0F00u, 0xAB00'0F00u}));
}

// Gives the message of the SceneDataError, or a fixed text when nothing was thrown. Any other
// exception leaves this function and fails the test.
std::string stageError(const std::function<void()>& operation) {
  try {
    runSceneStage("Scene data", operation);
  } catch (const SceneDataError& e) {
    return e.what();
  }
  return "no error";
}

TEST(SceneStage, ErrorsBecomeSceneDataErrorsNamingTheStage) {
  EXPECT_EQ(stageError([] { throw std::runtime_error("Invalid mesh index (scene.olr)"); }),
            "Scene data: Invalid mesh index (scene.olr)");
  // The text of bad_alloc depends on the standard library, so the stage uses wording of its own.
  EXPECT_EQ(stageError([] { throw std::bad_alloc(); }), "Scene data: not enough memory");
  EXPECT_EQ(stageError([] { throw platform::JsonError(platform::kJsonInvalidString, "Not JSON"); }),
            "Scene data: Not JSON");
  EXPECT_EQ(stageError([] {}), "no error");
  // A package error keeps its kind; exceptions of other types pass unchanged.
  try {
    // The error arrives with its own type and without the stage name in front, so a caller can
    // still act on its kind.
    runSceneStage("Scene data", [] { throw k3pkg::PackageError("Disk full", k3pkg::kDiskFull); });
    ADD_FAILURE();
  } catch (const k3pkg::PackageError& e) {
    EXPECT_EQ(e.kind, k3pkg::kDiskFull);
    EXPECT_STREQ(e.what(), "Disk full");
  }
  // An int is not derived from std::exception, so a handler for that type does not see it.
  EXPECT_THROW(runSceneStage("Scene data", [] { throw 42; }), int);
}

TEST(SceneStage, MakeAssetLoadsOrNamesTheStage) {
  const std::filesystem::path folder = log_files_test::freshFolder();
  // Four bytes are the whole file, so the load has to fail.
  log_files_test::writeBytes(folder / "scene.olr", "OLR1");
  try {
    player::makeAsset("Scene data", folder / "scene.olr");
    ADD_FAILURE();
  } catch (const SceneDataError& e) {
    // The reader's wording is left open: only the stage at the start and the file name somewhere
    // after it are required.
    EXPECT_EQ(std::string(e.what()).rfind("Scene data: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("scene.olr"), std::string::npos) << e.what();
  }
}

}  // namespace

}  // namespace project_stage_test
