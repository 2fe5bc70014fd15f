/*
 * Checks the shared helpers that the document readers and writers are built on: ranged numbers,
 * key tables, strings, name lookup, path lists and arrays. Numbers are accepted slightly beyond
 * their limits and kept as they are, and anything further out is refused with a fixed message.
 * Path settings are stored in a record as float ids into one of two lists, so those tests run in a
 * fixture that empties both lists around each case. Many checks compare the exact failure text,
 * because callers pass in or rely on those messages.
 */
#include "documents/json_access.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "document_test_support.h"
#include "documents/post_path_lists.h"

namespace json_access_test {

namespace {

using doctest::failureOf;
using doctest::parse;
using doctest::runtime;
using platform::Json;

TEST(RangedNumber, ToleranceMissingKeyAndWrongType) {
  struct Case {
    const char* json;
    float expected;
    std::string failure;
  } cases[] = {
      {R"({"v":8})", 8.0f, ""},
      {R"({"v":8.00005})", 8.00005f, ""},  // within the tolerance: kept, not clamped
      {R"({"v":-0.00009})", -0.00009f, ""},
      {R"({"v":8.0002})", 0, runtime("Project contains an invalid numeric value")},
      {R"({"v":-0.0002})", 0, runtime("Project contains an invalid numeric value")},
      {R"({"v":1e300})", 0, runtime("Project contains an invalid numeric value")},
      {R"({})", 3.0f, ""},
      {R"({"v":"3"})", 0, doctest::jsonError(platform::kJsonIllegalMethodCall)},
      {R"({"v":true})", 0, doctest::jsonError(platform::kJsonIllegalMethodCall)},
      {R"({"v":null})", 0, doctest::jsonError(platform::kJsonIllegalMethodCall)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // No case expects -1, so a read that failed to assign would be noticed.
    float value = -1;
    Json object = parse(c.json);
    EXPECT_EQ(failureOf([&] { value = readRangedNumber(object, "v", 3.0, 0.0, 8.0); }), c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(value, c.expected);
    }
  }
}

TEST(RangedNumber, DefaultIsCheckedToo) {
  Json empty = platform::jsonObject();
  // The key is missing, so the default of 9 is used and meets the same check against 0 to 8 as a
  // value from the file.
  EXPECT_EQ(failureOf([&] { readRangedNumber(empty, "v", 9.0, 0.0, 8.0); }),
            runtime("Project contains an invalid numeric value"));
}

TEST(KeyTables, FilledAndPresentOnlyModes) {
  // Filled mode checks a missing key's current value; present-only leaves it untouched.
  LightingSettings bad;
  bad.lensShiftX = 50.0f;  // outside -10..10
  Json empty = platform::jsonObject();
  EXPECT_EQ(failureOf([&] { readKeyTable(empty, bad, lensKeyTable, TableMode::filled); }),
            runtime("Project contains an invalid numeric value"));
  EXPECT_EQ(failureOf([&] { readKeyTable(empty, bad, lensKeyTable, TableMode::presentOnly); }), "");
  EXPECT_EQ(bad.lensShiftX, 50.0f);

  LightingSettings s;
  readKeyTable(parse(R"({"lensShiftY":2.5})"), s, lensKeyTable, TableMode::presentOnly);
  EXPECT_EQ(s.lensShiftY, 2.5f);
}

TEST(KeyTables, WriterRefusesNonFiniteAndOutOfRangeWithTheTableMessage) {
  // 10.0002 lies just beyond the tolerance around the limit of 10, whereas 10.00009 below lies
  // within it and is written without being clamped.
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 10.0002f};
  for (float value : bad) {
    LightingSettings s;
    s.lensShiftX = value;
    Json object = platform::jsonObject();
    EXPECT_EQ(failureOf([&] { writeKeyTable(object, s, lensKeyTable, "Cannot save invalid camera lens"); }),
              runtime("Cannot save invalid camera lens"));
  }
  LightingSettings edge;
  edge.lensShiftX = 10.00009f;
  Json object = platform::jsonObject();
  writeKeyTable(object, edge, lensKeyTable, "Cannot save invalid camera lens");
  EXPECT_EQ(platform::getNumber(object, "lensShiftX"), static_cast<double>(10.00009f));
}

TEST(Strings, NarrowingAndLengths) {
  // The two-byte letter becomes one question mark and the emoji two, which matches their UTF-16
  // units. textLength counts the same way, so the emoji has length 2.
  EXPECT_EQ(narrowForMessage("Caf\xc3\xa9 \xf0\x9f\x98\x80."), "Caf? ??.");
  EXPECT_EQ(textLength("\xf0\x9f\x98\x80"), 2u);
  EXPECT_EQ(readOptionalString(parse(R"({})"), "s"), "");
  EXPECT_EQ(readOptionalString(parse(R"({"s":"x"})"), "s"), "x");
  EXPECT_EQ(failureOf([] { readOptionalString(parse(R"({"s":1})"), "s"); }),
            doctest::jsonError(platform::kJsonIllegalMethodCall));
}

TEST(Names, ContainsIgnoreCase) {
  struct Named {
    std::string name;
  };
  std::vector<Named> groups = {{"Exterior"}, {"\xc3\xa9tage"}};
  EXPECT_TRUE(containsIgnoreCase(groups, "EXTERIOR"));
  EXPECT_TRUE(containsIgnoreCase(groups, "\xc3\x89TAGE"));  // non-ASCII letters fold too
  EXPECT_FALSE(containsIgnoreCase(groups, "Exterior "));  // no trimming
}

// The path lists outlive a single test. Clearing them before and after each one makes the ids
// start at 1 and leaves nothing behind for later tests.
class PathLists : public ::testing::Test {
 protected:
  void SetUp() override { clearPathRegistriesForTesting(); }
  void TearDown() override { clearPathRegistriesForTesting(); }
};

TEST_F(PathLists, EqualPathsShareAnId) {
  float a = registerPostImagePath("/data/plates/sky.png");
  EXPECT_EQ(a, 1.0f);
  // Backslashes, doubled slashes, and dot and dot-dot parts are all resolved before paths are
  // compared, so these spellings find the first entry instead of adding one.
  const char* same[] = {"/data/plates/sky.png", "\\data\\plates\\sky.png", "/data/./plates/sky.png",
                        "/data//plates/x/../sky.png", "/data\\plates/sky.png"};
  for (const char* path : same) EXPECT_EQ(registerPostImagePath(path), a) << path;
  EXPECT_EQ(registerPostImagePath("/data/plates/SKY.png"), 2.0f);  // case counts
  EXPECT_EQ(registerPostImagePath(""), 0.0f);
  EXPECT_EQ(postImagePathById(2.0f), "/data/plates/SKY.png");
  // Ids are cut down to a whole number: 2.9 finds entry 2, and 0.5 becomes 0, which means no path.
  EXPECT_EQ(postImagePathById(2.9f), "/data/plates/SKY.png");
  EXPECT_EQ(postImagePathById(3.0f), "");
  EXPECT_EQ(postImagePathById(0.5f), "");
  // Converting NaN or 1e30 to an integer is undefined in C++, so the lookup has to reject such ids
  // before it uses them as an index.
  EXPECT_EQ(postImagePathById(std::numeric_limits<float>::quiet_NaN()), "");
  EXPECT_EQ(postImagePathById(1e30f), "");
  // The LUT list is separate.
  EXPECT_EQ(registerLutPath("/data/plates/sky.png"), 1.0f);
  EXPECT_EQ(postLutPathById(1.0f), "/data/plates/sky.png");
}

TEST_F(PathLists, RelativeAndWindowsPathsAreMadeAbsolute) {
  // The generic form uses forward slashes, as the registered paths do.
  std::string cwd = std::filesystem::current_path().generic_string();
  float id = registerPostImagePath("plates\\a.png");
  EXPECT_EQ(postImagePathById(id), cwd + "/plates/a.png");
  // A drive-letter path names nothing here; it stays a path below the current folder.
  float drive = registerPostImagePath("C:\\Plates\\b.png");
  EXPECT_EQ(postImagePathById(drive), cwd + "/C:/Plates/b.png");
  EXPECT_FALSE(std::filesystem::exists(postImagePathById(drive)));
}

TEST_F(PathLists, FullListRefusesNewPathsButKeepsOldIds) {
  // Filling the list takes exactly kMaxRegisteredPaths different paths, so the next new one must
  // fail.
  for (std::size_t i = 0; i < kMaxRegisteredPaths; ++i) registerPostImagePath("/i/" + std::to_string(i));
  Json doc = parse(R"({"watermarkPath":"/i/new.png"})");
  LightingSettings s;
  // The message is that of the list itself, although the key is a watermark path and the text
  // passed in concerns only the length.
  EXPECT_EQ(failureOf([&] {
              readPathSetting(doc, "watermarkPath", s.watermarkId, PathList::images, "Post image path is too long");
            }),
            runtime("Too many background plate files"));
  // A known path is found before the limit matters. The path for i = 7 was the eighth registered,
  // so its id is 8.
  EXPECT_EQ(registerPostImagePath("/i/7"), 8.0f);
  for (std::size_t i = 0; i < kMaxRegisteredPaths; ++i) registerLutPath("/l/" + std::to_string(i));
  EXPECT_EQ(failureOf([] { registerLutPath("/l/new"); }), runtime("Too many LUT files"));
}

TEST_F(PathLists, PathSettingsReadAndWrite) {
  LightingSettings s;
  s.lutId = 5.0f;
  readPathSetting(parse(R"({})"), "lutPath", s.lutId, PathList::luts, "LUT path is too long");
  EXPECT_EQ(s.lutId, 5.0f);  // missing key: untouched
  // An empty string differs from a missing key: it clears the setting to id 0.
  readPathSetting(parse(R"({"lutPath":""})"), "lutPath", s.lutId, PathList::luts, "LUT path is too long");
  EXPECT_EQ(s.lutId, 0.0f);
  EXPECT_EQ(failureOf([&] {
              readPathSetting(parse(R"({"lutPath":3})"), "lutPath", s.lutId, PathList::luts, "LUT path is too long");
            }),
            doctest::jsonError(platform::kJsonIllegalMethodCall));

  // The slash and 4095 letters make 4096 characters, the longest path accepted; one more letter is
  // refused below.
  std::string longPath = "/" + std::string(4095, 'a');
  Json ok = platform::jsonObject();
  platform::setString(ok, "lutPath", longPath);
  readPathSetting(ok, "lutPath", s.lutId, PathList::luts, "LUT path is too long");
  EXPECT_EQ(s.lutId, 1.0f);
  platform::setString(ok, "lutPath", longPath + "b");
  EXPECT_EQ(failureOf([&] { readPathSetting(ok, "lutPath", s.lutId, PathList::luts, "LUT path is too long"); }),
            runtime("LUT path is too long"));

  Json out = platform::jsonObject();
  writePathSetting(out, "lutPath", 1.0f, PathList::luts);
  writePathSetting(out, "lensDirtPath", 1.0f, PathList::images);  // beyond the image list: nothing
  writePathSetting(out, "watermarkPath", 0.0f, PathList::images);
  // Only the LUT path appears, because the image list is empty and id 0 stands for no path.
  EXPECT_EQ(platform::serializeJson(out), "{\"lutPath\":\"" + longPath + "\"}");
}

TEST(Arrays, LimitElementKindAndOrder) {
  // Each element read in order; more than the limit is refused before any is read; by default an
  // element that is not an object is the JSON layer's fault, with the element taken as it is the
  // reader decides.
  struct Case {
    const char* json;
    bool anyElement;
    std::vector<double> expected;
    std::string failure;
  } cases[] = {
      {R"([{"v":1},{"v":2},{"v":3}])", false, {1, 2, 3}, ""},
      {R"([])", false, {}, ""},
      {R"([{"v":1},{"v":2},{"v":3},{"v":4}])", false, {}, runtime("Too many values")},
      {R"([{"v":1},7])", false, {}, doctest::jsonError(platform::kJsonIllegalMethodCall)},
      {R"([{"v":1},7])", true, {1, -1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json array = platform::parseJsonArray(c.json);
    int reads = 0;
    std::vector<double> values;
    const auto readOne = [&](const Json& element) {
      // Counting the calls shows that an array over the limit is turned away before the reader
      // sees any element.
      ++reads;
      return platform::jsonKind(element) == platform::JsonKind::object ? platform::getNumber(element, "v") : -1.0;
    };
    EXPECT_EQ(failureOf([&] {
                values = c.anyElement ? readArrayElements(array, 3, "Too many values", readOne, platform::elementAt)
                                      : readArrayElements(array, 3, "Too many values", readOne);
              }),
              c.failure);
    // When reading throws, the assignment never happens and the vector stays empty, which is what
    // the failing cases expect.
    EXPECT_EQ(values, c.expected);
    if (c.failure == runtime("Too many values")) {
      EXPECT_EQ(reads, 0);
    }
  }
}

}  // namespace

}  // namespace json_access_test
