/*
 * Turns manifest.json text into a k3pkg::Manifest and checks four outcomes: defaults, values
 * copied, values clamped or replaced, and input refused with an error kind and message. The
 * parsing tests start from base(), whose JSON the parser accepts, change a few keys and hand the
 * text to parseManifest, so a refusal can be traced to the edit. Refusals go through
 * expectPackageError, which is given the call, the kind and the message or its beginning. Builders
 * are local to a test, so no test depends on another having run.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "package/manifest.h"
#include "package_test_util.h"
#include "support/manifest_builder.h"

namespace manifest_test {

namespace {

using namespace pkgtest;
using testsupport::ManifestBuilder;

// Has the 64 characters of a SHA-256 in hex. Parsing compares no file content with it, so the
// digits are arbitrary; the length is not, as the 63-character case in Refusals shows.
const std::string kSha(64, 'a');

// Lists one file under the path that is also the default project path. That satisfies the rule
// that the project has to be in the file list, until a test changes the project or replaces the
// list.
ManifestBuilder base() {
  ManifestBuilder b;
  b.fileEntry("scene/project.ostudio", 10, kSha);
  return b;
}

// Exceptions from parseManifest pass straight through, so refusal tests can wrap this call in a
// lambda.
k3pkg::Manifest parse(const ManifestBuilder& b) { return k3pkg::parseManifest(b.json()); }

// Pins what a manifest holds before any key is read. Other tests lean on these values as
// fallbacks: a malformed defaultResolution leaves 1920 by 1080, and a playerFeatures value that is
// not an object leaves the five switches on.
TEST(ManifestModel, Defaults) {
  const k3pkg::Manifest m;
  EXPECT_EQ(m.format, "OrlentoScenePackage");
  EXPECT_EQ(m.formatVersion, 1);
  EXPECT_EQ(m.project, "scene/project.ostudio");
  EXPECT_EQ(m.defaultQuality, "balanced");
  EXPECT_EQ(m.defaultWidth, 1920u);
  EXPECT_EQ(m.defaultHeight, 1080u);
  // The same value results when homeCamera is too large for the camera list, so -1 covers both an
  // absent and an unusable choice.
  EXPECT_EQ(m.homeCamera, -1);
  EXPECT_TRUE(m.saveCamera && m.focalLength && m.verticalCorrection && m.video && m.moveSun);
  EXPECT_EQ(m.kind, "scene");
  EXPECT_EQ(m.logo.corner, "bottom-right");
  EXPECT_FLOAT_EQ(m.logo.sizePercent, 12.0f);
  EXPECT_FLOAT_EQ(m.logo.opacity, 0.85f);
  EXPECT_EQ(m.totalBytes(), 0u);
}

// The sum saturates instead of wrapping. With the second size at 2^64 - 3, adding 5 would wrap
// round to 2, and a huge package would then look tiny to the free-space check made before
// unpacking.
TEST(ManifestModel, TotalBytesDoesNotWrap) {
  k3pkg::Manifest m;
  m.files.resize(2);
  m.files[0].bytes = 5;
  m.files[1].bytes = 7;
  EXPECT_EQ(m.totalBytes(), 12u);
  m.files[1].bytes = UINT64_MAX - 2;
  EXPECT_EQ(m.totalBytes(), UINT64_MAX);
}

// Values such as quality, settings and top-left differ from the defaults, so a key that the parser
// skipped would fail its check instead of passing by accident. unknownKey shows that a key the
// parser does not know is no reason to refuse the manifest.
TEST(Manifest, ParsesEveryKey) {
  ManifestBuilder b = base();
  // The second argument of setRaw is JSON text, so strings bring their own quotes. This is also
  // what lets other tests put a value of the wrong type under a key.
  b.setRaw("createdUtc", "\"2024-01-01T00:00:00Z\"")
      .setRaw("createdBy", "\"Studio\"")
      .setRaw("cover", "\"cover.png\"")
      .setRaw("homeCamera", "1")
      .setRaw("defaultQuality", "\"quality\"")
      .setRaw("playerFeatures", "{\"video\":false,\"moveSun\":false}")
      .setRaw("defaultResolution", "[1280.9,720]")
      .setRaw("requirements", "{\"minVramMb\":2048,\"recommendedVramMb\":8192}")
      .setRaw("scene", "{\"meshes\":3,\"instances\":4,\"triangles\":5e9,\"instancedTriangles\":6,"
                       "\"textureLayers\":7,\"textureSize\":8,\"materialCacheVersion\":-2}")
      .setRaw("logo", "{\"file\":\"logo.png\",\"corner\":\"top-left\",\"sizePercent\":20,\"opacity\":0.5,"
                      "\"onLoading\":false,\"watermark\":false}")
      .setRaw("kind", "\"settings\"")
      .setRaw("appVersion", "\"3.1\"")
      .setRaw("prepareVersion", "{\"b\":2,\"a\":[1,\"x\"]}")
      .setRaw("source", "{\"host\":\"h\",\"document\":\"d\",\"scene\":\"s\",\"sceneKey\":\"k\"}")
      .setRaw("unknownKey", "[null]")
      .camera(0, "Front", "Outside")
      .camera(2, "Back")
      .mood("Day")
      .mood("Night", "lightingPreset");
  // A size of zero is valid. Only an absent, negative or too large size counts as no size.
  b.fileEntry("a/b.bin", 0, kSha);
  const k3pkg::Manifest m = parse(b);
  EXPECT_EQ(m.title, "Test project");
  EXPECT_EQ(m.createdUtc, "2024-01-01T00:00:00Z");
  EXPECT_EQ(m.createdBy, "Studio");
  EXPECT_EQ(m.cover, "cover.png");
  ASSERT_EQ(m.cameras.size(), 2u);
  // index is the number given in the entry and not the position in the array: the second camera
  // carries 2.
  EXPECT_EQ(m.cameras[1].index, 2);
  EXPECT_EQ(m.cameras[0].group, "Outside");
  // The value 1 is kept although the cameras here have the indexes 0 and 2, so homeCamera need not
  // equal the index of a camera.
  EXPECT_EQ(m.homeCamera, 1);
  ASSERT_EQ(m.moods.size(), 2u);
  EXPECT_EQ(m.moods[0].source, "Day");
  EXPECT_EQ(m.moods[1].kind, "lightingPreset");
  EXPECT_EQ(m.defaultQuality, "quality");
  // The playerFeatures object mentions only video and moveSun. A switch it leaves out keeps its
  // default of true.
  EXPECT_TRUE(m.saveCamera);
  EXPECT_FALSE(m.video);
  EXPECT_FALSE(m.moveSun);
  // The fraction is cut off, not rounded: 1280.9 gives 1280.
  EXPECT_EQ(m.defaultWidth, 1280u);
  EXPECT_EQ(m.defaultHeight, 720u);
  EXPECT_EQ(m.minVramMb, 2048u);
  EXPECT_EQ(m.recommendedVramMb, 8192u);
  // 5e9 is written with an exponent and is larger than 32 bits can hold, so this passes only if
  // the count is read as a 64-bit number.
  EXPECT_EQ(m.triangles, 5000000000u);
  EXPECT_EQ(m.textureSize, 8u);
  // A negative number is kept here, whereas a negative minVramMb becomes 0 in
  // ClampsAndReplacements.
  EXPECT_EQ(m.materialCacheVersion, -2);
  EXPECT_EQ(m.logo.file, "logo.png");
  EXPECT_EQ(m.logo.corner, "top-left");
  EXPECT_FLOAT_EQ(m.logo.opacity, 0.5f);
  EXPECT_FALSE(m.logo.watermark);
  EXPECT_EQ(m.kind, "settings");
  // The object is kept as JSON text with its keys in the order written, b before a. Passing it
  // through a container that sorts keys would change the string.
  EXPECT_EQ(m.prepareVersion, "{\"b\":2,\"a\":[1,\"x\"]}");
  EXPECT_EQ(m.sourceSceneKey, "k");
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].bytes, 10u);
  EXPECT_EQ(m.files[1].bytes, 0u);
  EXPECT_EQ(m.totalBytes(), 10u);
}

// Each case but the last makes an edit to an accepted manifest and expects a kind and a message.
// The kinds tell three situations apart: something that is not a package, a package of a newer
// format version, and a package whose manifest is broken.
TEST(Manifest, Refusals) {
  struct Case {
    const char* label;
    std::function<void(ManifestBuilder&)> edit;
    std::int32_t kind;
    std::string message;
    // Set where only the start of the message is fixed, as with errors that begin with
    // "manifest.json: " and go on with details.
    bool prefix = false;
  };
  // Shared by the cases where the version is absent or is a number but not a whole one of at least
  // 1, such as 1.5, 0 and -3. A value of another type, such as null or "1", gets the message about
  // the type instead.
  const std::string missingVersion = "manifest formatVersion is missing or invalid";
  // Version 3e9 checks the width of the number. Cut to 32 signed bits it would become -1294967296
  // and be called invalid; it has to be reported as version 3000000000, which is newer than this
  // reader. A camera index of 3e9 is treated differently: it does not fit and counts as missing.
  const Case cases[] = {
      {"format with a blank", [](ManifestBuilder& b) { b.setRaw("format", "\"OrlentoScenePackage \""); },
       k3pkg::kNotAPackage, "manifest.json format is \"OrlentoScenePackage \", expected OrlentoScenePackage"},
      {"format absent", [](ManifestBuilder& b) { b.remove("format"); }, k3pkg::kNotAPackage,
       "manifest.json format is \"\", expected OrlentoScenePackage"},
      {"format a number", [](ManifestBuilder& b) { b.setRaw("format", "1"); }, k3pkg::kBadManifest,
       "manifest key format must be a string"},
      {"version 1.5", [](ManifestBuilder& b) { b.setRaw("formatVersion", "1.5"); }, k3pkg::kBadManifest,
       missingVersion},
      {"version 0", [](ManifestBuilder& b) { b.setRaw("formatVersion", "0"); }, k3pkg::kBadManifest, missingVersion},
      {"version -3", [](ManifestBuilder& b) { b.setRaw("formatVersion", "-3"); }, k3pkg::kBadManifest,
       missingVersion},
      {"version absent", [](ManifestBuilder& b) { b.remove("formatVersion"); }, k3pkg::kBadManifest, missingVersion},
      {"version 2", [](ManifestBuilder& b) { b.setRaw("formatVersion", "2"); }, k3pkg::kUnsupportedVersion,
       "This package uses format version 2; this Player reads version 1. Update Halvane Player."},
      {"version 3e9", [](ManifestBuilder& b) { b.setRaw("formatVersion", "3e9"); }, k3pkg::kUnsupportedVersion,
       "This package uses format version 3000000000; this Player reads version 1. Update Halvane Player."},
      {"version a string", [](ManifestBuilder& b) { b.setRaw("formatVersion", "\"1\""); }, k3pkg::kBadManifest,
       "manifest key formatVersion must be a number"},
      {"version null", [](ManifestBuilder& b) { b.setRaw("formatVersion", "null"); }, k3pkg::kBadManifest,
       "manifest key formatVersion must be a number"},
      {"version true", [](ManifestBuilder& b) { b.setRaw("formatVersion", "true"); }, k3pkg::kBadManifest,
       "manifest key formatVersion must be a number"},
      {"empty project", [](ManifestBuilder& b) { b.project(""); }, k3pkg::kBadManifest, "manifest project is empty"},
      {"unsafe cover", [](ManifestBuilder& b) { b.setRaw("cover", "\"../c.png\""); }, k3pkg::kBadManifest,
       "manifest cover is not a safe relative path: ../c.png"},
      {"unsafe thumbnail", [](ManifestBuilder& b) { b.setRaw("cameras", "[{\"index\":0,\"thumbnail\":\"/t\"}]"); },
       k3pkg::kBadManifest, "manifest camera thumbnail is not a safe relative path: /t"},
      {"camera without index", [](ManifestBuilder& b) { b.setRaw("cameras", "[{\"name\":\"x\"}]"); },
       k3pkg::kBadManifest, "manifest camera index missing"},
      {"camera index beyond 32 bits", [](ManifestBuilder& b) { b.setRaw("cameras", "[{\"index\":3e9}]"); },
       k3pkg::kBadManifest, "manifest camera index missing"},
      {"cameras not an array", [](ManifestBuilder& b) { b.setRaw("cameras", "{}"); }, k3pkg::kBadManifest,
       "manifest.json: ", true},
      {"camera not an object", [](ManifestBuilder& b) { b.setRaw("cameras", "[1]"); }, k3pkg::kBadManifest,
       "manifest.json: ", true},
      {"mood kind", [](ManifestBuilder& b) { b.mood("M", "sunset"); }, k3pkg::kBadManifest,
       "manifest mood entry invalid"},
      {"mood without name", [](ManifestBuilder& b) { b.setRaw("moods", "[{\"kind\":\"sceneState\"}]"); },
       k3pkg::kBadManifest, "manifest mood entry invalid"},
      {"feature not a boolean", [](ManifestBuilder& b) { b.setRaw("playerFeatures", "{\"video\":1}"); },
       k3pkg::kBadManifest, "manifest.json: ", true},
      {"resolution element a string", [](ManifestBuilder& b) { b.setRaw("defaultResolution", "[\"1\",2]"); },
       k3pkg::kBadManifest, "manifest.json: ", true},
      {"requirements an array", [](ManifestBuilder& b) { b.setRaw("requirements", "[]"); }, k3pkg::kBadManifest,
       "manifest.json: ", true},
      {"logo unsafe", [](ManifestBuilder& b) { b.setRaw("logo", "{\"file\":\"a\\\\b\"}"); }, k3pkg::kBadManifest,
       "manifest logo is not a safe relative path: a\\b"},
      {"logo onLoading a number", [](ManifestBuilder& b) { b.setRaw("logo", "{\"onLoading\":1}"); },
       k3pkg::kBadManifest, "manifest key onLoading must be true/false"},
      {"kind", [](ManifestBuilder& b) { b.setRaw("kind", "\"Scene\""); }, k3pkg::kBadManifest,
       "manifest kind must be \"scene\" or \"settings\""},
      {"prepareVersion", [](ManifestBuilder& b) { b.setRaw("prepareVersion", "\"1\""); }, k3pkg::kBadManifest,
       "manifest prepareVersion must be an object"},
      {"source", [](ManifestBuilder& b) { b.setRaw("source", "[]"); }, k3pkg::kBadManifest,
       "manifest source must be an object"},
      {"no files", [](ManifestBuilder& b) { b.omitFiles(); }, k3pkg::kBadManifest,
       "manifest has no file list"},
      {"files not an array", [](ManifestBuilder& b) { b.setRaw("files", "{}"); }, k3pkg::kBadManifest,
       "manifest.json: ", true},
      {"file without path", [](ManifestBuilder& b) { b.setRaw("files", "[{\"bytes\":1}]"); }, k3pkg::kBadManifest,
       "manifest file entry without path"},
      {"file path unsafe", [](ManifestBuilder& b) { b.fileEntry("a/../b", 1, kSha); }, k3pkg::kBadManifest,
       "manifest file is not a safe relative path: a/../b"},
      {"file without size", [](ManifestBuilder& b) { b.setRaw("files", "[{\"path\":\"f\"}]"); },
       k3pkg::kBadManifest, "manifest file f has no size"},
      {"negative size", [](ManifestBuilder& b) { b.fileEntry("f", -1, kSha); }, k3pkg::kBadManifest,
       "manifest file f has no size"},
      {"size beyond 64 bits", [](ManifestBuilder& b) {
         // 1.8446744073709552e19 is 2^64, one more than the largest 64-bit size. Such a size is
         // refused and not clamped, because a clamped one would no longer be the size of the file.
         // writeTime, in contrast, saturates.
         b.setRaw("files", "[{\"path\":\"f\",\"bytes\":1.8446744073709552e19,\"sha256\":\"" + kSha + "\"}]");
       }, k3pkg::kBadManifest, "manifest file f has no size"},
      {"digest of 63", [](ManifestBuilder& b) { b.fileEntry("f", 1, std::string(63, 'a')); }, k3pkg::kBadManifest,
       "manifest file f has no SHA-256"},
      {"project not listed", [](ManifestBuilder& b) { b.project("scene/other.ostudio"); }, k3pkg::kBadManifest,
       "manifest project scene/other.ostudio is not in the file list"},
      {"not JSON", nullptr, k3pkg::kBadManifest, "manifest.json is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ManifestBuilder b = base();
    if (c.edit) c.edit(b);
    // The case without an edit needs text that is not JSON, which changing keys in the builder
    // does not give, so it uses an object that breaks off after its first key.
    const std::string text = c.edit ? b.json() : std::string("{\"format\":");
    expectPackageError([&] { k3pkg::parseManifest(text); }, c.kind, c.message, c.prefix);
  }
  // The text has to be exactly one JSON object, so an array, a string, two objects in a row and a
  // trailing comma are refused alike. The last string is given its length of 10 because
  // construction from a plain literal would stop at the NUL and leave {}, which is valid JSON and
  // would fail for its missing format instead.
  for (const std::string& text : std::vector<std::string>{"", "[]", "\"x\"", "{} {}", "{\"a\":1,}",
                                                           std::string("{}\0garbage", 10)}) {
    SCOPED_TRACE(text);
    expectPackageError([&] { k3pkg::parseManifest(text); }, k3pkg::kBadManifest, "manifest.json is not valid JSON");
  }
}

TEST(Manifest, FirstRuleBrokenIsReported) {
  // A bad format wins over a bad version, which wins over a bad project.
  ManifestBuilder b = base();
  b.setRaw("format", "\"x\"").setRaw("formatVersion", "0").project("");
  // Compared as a beginning only, since the full message goes on to name the expected format.
  expectPackageError([&] { parse(b); }, k3pkg::kNotAPackage, "manifest.json format is \"x\"", true);
}

TEST(Manifest, SafeRelativePaths) {
  // Covers parent and current-folder segments, leading and trailing slashes, empty segments,
  // backslashes, colons, a control character and a path one byte over the limit.
  for (const std::string& p : std::vector<std::string>{"../x", "/x", "a\\b", "c:x", "a//b", "a/./b", "a/", ".", "..", "a/..", "",
                              std::string("a\x01"), std::string(1025, 'p')}) {
    EXPECT_FALSE(k3pkg::isSafeRelativePath(p)) << p;
  }
  // The accepted side of the same limits: 1024 bytes pass where 1025 fail. Dots matter only when
  // they make up a whole segment of one or two, so "..." and ".b" are ordinary names. Blanks and
  // non-ASCII UTF-8 are allowed.
  for (const std::string& p : std::vector<std::string>{"scene/project.ostudio", "a", "...", "a/.b/c", "x y/\xc3\xa9", std::string(1024, 'p')}) {
    EXPECT_TRUE(k3pkg::isSafeRelativePath(p)) << p;
  }
  // requireSafePath lets an empty path through although isSafeRelativePath refuses it, so an
  // optional key such as cover can stay empty. An empty project is caught by a check of its own.
  EXPECT_NO_THROW(k3pkg::requireSafePath("", "cover"));
  // The same forms again through the parser, where the message has to name the key and repeat the
  // path. The empty path is left out because it gets a different message.
  for (const char* p : {"../x", "/x", "a\\b", "c:x", "a//b", "a/./b", "a/"}) {
    ManifestBuilder b = base();
    b.project(p);
    expectPackageError([&] { parse(b); }, k3pkg::kBadManifest,
                       std::string("manifest project is not a safe relative path: ") + p);
  }
}

TEST(Manifest, ProjectMatchesListIgnoringCaseAndTakesItsSpelling) {
  ManifestBuilder b = base();
  // The match ignores case, but the result takes the spelling of the file list. On a file system
  // that distinguishes case, the spelling of the project key would name no file.
  b.project("Scene/Project.OSTUDIO");
  EXPECT_EQ(parse(b).project, "scene/project.ostudio");
}

TEST(Manifest, ClampsAndReplacements) {
  struct Case {
    const char* key;
    const char* value;
    std::function<void(const k3pkg::Manifest&)> check;
  };
  // These values do not refuse the manifest; they are brought to a limit or replaced. Width stays
  // within 320 to 7680 and height within 180 to 4320, so [100,100] becomes 320 by 180. An array
  // without exactly two elements leaves the default pair. The logo size stays within 2 to 40
  // percent and its opacity within 0.1 to 1. Quality names are compared with case, so "Quality"
  // falls back to balanced.
  const Case cases[] = {
      {"defaultResolution", "[100,100]", [](const auto& m) { EXPECT_EQ(m.defaultWidth, 320u); EXPECT_EQ(m.defaultHeight, 180u); }},
      {"defaultResolution", "[10000,5000]", [](const auto& m) { EXPECT_EQ(m.defaultWidth, 7680u); EXPECT_EQ(m.defaultHeight, 4320u); }},
      {"defaultResolution", "[640]", [](const auto& m) { EXPECT_EQ(m.defaultWidth, 1920u); EXPECT_EQ(m.defaultHeight, 1080u); }},
      {"defaultResolution", "[640,480,3]", [](const auto& m) { EXPECT_EQ(m.defaultWidth, 1920u); }},
      {"defaultQuality", "\"Quality\"", [](const auto& m) { EXPECT_EQ(m.defaultQuality, "balanced"); }},
      {"defaultQuality", "\"performance\"", [](const auto& m) { EXPECT_EQ(m.defaultQuality, "performance"); }},
      {"playerFeatures", "\"off\"", [](const auto& m) { EXPECT_TRUE(m.saveCamera && m.focalLength && m.verticalCorrection && m.video && m.moveSun); }},
      {"logo", "{\"sizePercent\":1,\"opacity\":5}", [](const auto& m) { EXPECT_FLOAT_EQ(m.logo.sizePercent, 2.0f); EXPECT_FLOAT_EQ(m.logo.opacity, 1.0f); }},
      {"logo", "{\"sizePercent\":100,\"opacity\":0}", [](const auto& m) { EXPECT_FLOAT_EQ(m.logo.sizePercent, 40.0f); EXPECT_FLOAT_EQ(m.logo.opacity, 0.1f); }},
      {"homeCamera", "3", [](const auto& m) { EXPECT_EQ(m.homeCamera, -1); }},
      {"homeCamera", "2", [](const auto& m) { EXPECT_EQ(m.homeCamera, 2); }},
      {"homeCamera", "-5", [](const auto& m) { EXPECT_EQ(m.homeCamera, -5); }},
      {"homeCamera", "1e12", [](const auto& m) { EXPECT_LT(m.homeCamera, 0); }},
      {"requirements", "{\"minVramMb\":-5,\"recommendedVramMb\":1e30}", [](const auto& m) { EXPECT_EQ(m.minVramMb, 0u); EXPECT_EQ(m.recommendedVramMb, UINT64_MAX); }},
      {"formatVersion", "1.0", [](const auto& m) { EXPECT_EQ(m.formatVersion, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    ManifestBuilder b = base();
    // Three cameras make 2 the last usable homeCamera and 3 the first that is replaced by -1.
    // Negative values can pass unchanged, as -5 does, so code asking whether there is a home
    // camera has to test for below zero and not for -1.
    b.camera(0, "a").camera(1, "b").camera(2, "c").setRaw(c.key, c.value);
    c.check(parse(b));
  }
}

TEST(Manifest, FileEntries) {
  ManifestBuilder b = base();
  // The raw list replaces the one from base(), so it has to name the project file again. writeTime
  // is a string read as decimal digits up to the first other character: the trailing x is ignored,
  // "abc" gives 0, and a number beyond 64 bits saturates. A size of 12.9 is cut to 12.
  b.setRaw("files", "[{\"path\":\"scene/project.ostudio\",\"bytes\":12.9,\"sha256\":\"" + kSha +
                        "\",\"writeTime\":\"133000000000000000x\",\"role\":\"project\"},"
                        "{\"path\":\"b\",\"bytes\":0,\"sha256\":\"" + kSha + "\",\"writeTime\":\"abc\"},"
                        "{\"path\":\"c\",\"bytes\":1,\"sha256\":\"" + kSha + "\",\"writeTime\":\"99999999999999999999999\"}]");
  const k3pkg::Manifest m = parse(b);
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.files[0].bytes, 12u);
  EXPECT_EQ(m.files[0].writeTime, 133000000000000000u);
  EXPECT_EQ(m.files[0].role, "project");
  EXPECT_EQ(m.files[1].writeTime, 0u);
  EXPECT_EQ(m.files[2].writeTime, UINT64_MAX);
}

TEST(Manifest, MalformedUtf8IsRepaired) {
  ManifestBuilder b = base();
  // The byte 0xff cannot occur in valid UTF-8. It comes out as U+FFFD, the bytes EF BF BD, and the
  // text around it is kept, so a damaged title does not stop the package from opening.
  b.title("bad \xff byte");
  EXPECT_EQ(parse(b).title, "bad \xef\xbf\xbd byte");
}

}  // namespace

}  // namespace manifest_test
