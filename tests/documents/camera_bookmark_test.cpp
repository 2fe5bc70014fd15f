/*
 * Checks how camera bookmarks are read from JSON and written back: what is refused and with which
 * message, what is quietly dropped, and that a full bookmark survives the round trip. The helpers
 * build a minimal valid element, so a test adds just the members it is about. Tables pair an input
 * with its expected failure text, where an empty text means the input is accepted. Reader and
 * writer are tested apart because their limits differ, then together through a golden file. Camera
 * groups and the thumbnail check close the file.
 */
#include "documents/camera_bookmark.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "document_test_support.h"
#include "documents/camera_json.h"
#include "documents/lighting_json.h"
#include "documents/post_path_lists.h"
#include "documents/thumbnail_png.h"
#include "platform/base64.h"

namespace camera_bookmark_test {

namespace {

using doctest::failureOf;
using doctest::parse;
using doctest::runtime;
using platform::Json;

// The extra text is spliced in after a comma, so it must be bare members such as
// "width":16,"height":8192, without braces or a leading comma. An empty string gives the minimal
// element.
std::string element(const std::string& extra) {
  return R"({"name":"Hall","view":{"azimuth":0.5})" + (extra.empty() ? "" : "," + extra) + "}";
}

CameraBookmark readOne(const std::string& extra) { return readCameraBookmark(parse(element(extra))); }

std::string list(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + element("");
  return text + "]";
}

// A bookmark with every member set.
CameraBookmark fullBookmark() {
  CameraBookmark b;
  b.name = "Living room";
  b.view.azimuth = 1.25f;
  b.view.elevation = 0.125f;
  b.view.distance = 7.5f;
  b.view.focus = {1.0f, 2.0f, 3.0f};
  b.fieldOfView = 62.5f;
  b.thumbnail = doctest::thumbnailBytes();
  b.hasLens = true;
  b.lens.lensShiftY = 0.25f;
  b.lens.panoramaMode = 1.0f;
  b.lens.stereoLayout = 2.0f;
  b.lens.stereoEyeDistance = 0.064f;
  b.outputWidth = 1920;
  b.outputHeight = 1080;
  b.sceneState = "Evening";
  // The source has to be set for hidden and hostId, further down, to be written at all.
  // WriterRefusalsAndOmissions shows both dropped without one, which would break the round trip.
  b.source = "studio";
  b.group = "Ground floor";
  b.lightingState = "Warm";
  b.layoutState = "Furnished";
  b.materialsState = "Oak";
  b.depthOfField = {true, 1.0f, 2.8f, 4.5f, 6.0f, 30.0f, 36.0f};
  CameraEnvironment environment;
  environment.lighting.sunAzimuth = 120.0f;
  environment.lighting.fogEnabled = 1.0f;
  environment.sunLocation.geolocation = true;
  environment.sunLocation.hour = 17.25f;
  b.viewOverrides.environment = environment;
  LightingSettings post;
  post.exposure = 1.5f;
  post.saturation = 0.75f;
  post.curveMasterCount = 2.0f;
  post.curveMasterX1 = 1.0f;
  post.curveMasterY1 = 0.875f;
  post.physicalIso = 200.0f;
  b.viewOverrides.post = post;
  b.hidden = true;
  b.hostId = "cam-7";
  return b;
}

TEST(Bookmarks, DefaultsOfAnElement) {
  // The f-stop is 8 even though hasDof is false, so code must look at hasDof, not at the lens
  // values, to know whether depth of field was stored.
  CameraBookmark b = readOne("");
  EXPECT_EQ(b.name, "Hall");
  EXPECT_EQ(b.view.azimuth, 0.5f);
  EXPECT_EQ(b.fieldOfView, 45.0f);
  EXPECT_FALSE(b.hasLens);
  EXPECT_EQ(b.outputWidth, 0);
  EXPECT_FALSE(b.depthOfField.hasDof);
  EXPECT_EQ(b.depthOfField.dofFStop, 8.0f);
  EXPECT_FALSE(b.viewOverrides.any());
  EXPECT_TRUE(b.thumbnail.empty());
}

TEST(Bookmarks, ElementRefusals) {
  const std::string wrongType = doctest::jsonError(platform::kJsonIllegalMethodCall);
  const std::string missing = doctest::jsonError(platform::kJsonValueNotFound);
  std::string name128(128, 'n'), name129(129, 'n');
  // Several rows sit on both sides of a limit, such as names of 128 and 129 letters. Width and
  // height count as a pair, so a width alone fails as a missing value, while 16.5 has the right
  // type and fails as an invalid size.
  struct Case {
    std::string json;
    std::string failure;
  } cases[] = {
      {R"({"name":")" + name128 + R"(","view":{}})", ""},
      {R"({"name":")" + name129 + R"(","view":{}})", runtime("Invalid camera name")},
      {R"({"name":"","view":{}})", runtime("Invalid camera name")},
      {R"({"view":{}})", missing},
      {R"({"name":"a"})", missing},
      {R"({"name":"a","view":[]})", wrongType},
      {element(R"("fieldOfView":170.00005)"), ""},
      {element(R"("fieldOfView":0.9998)"), runtime("Project contains an invalid numeric value")},
      {element(R"("width":1920)"), missing},
      {element(R"("width":"1920","height":1080)"), wrongType},
      {element(R"("width":16.5,"height":1080)"), runtime("Output size must be 16 to 8192 pixels per side")},
      {element(R"("width":8193,"height":1080)"), runtime("Output size must be 16 to 8192 pixels per side")},
      {element(R"("width":16,"height":8192)"), ""},
      {element(R"("sceneState":")" + name129 + "\""), runtime("Invalid camera scene state or source")},
      {element(R"("source":")" + std::string(1025, 's') + "\""), runtime("Invalid camera scene state or source")},
      {element(R"("group":" Hall")"), runtime("Invalid camera group name")},
      {element(R"("group":"Hall\t")"), runtime("Invalid camera group name")},
      {element(R"("group":"")"), runtime("Invalid camera group name")},
      {element(R"("group":"Ground floor")"), ""},
      {element(R"("lightingState":"")"), runtime("Invalid camera view state")},
      {element(R"("materialsState":")" + name129 + "\""), runtime("Invalid camera view state")},
      {element(R"("viewOverrides":{"environment":{}})"), runtime("Invalid camera environment")},
      {element(R"("viewOverrides":{"post":{}})"), runtime("Invalid camera exposure / colour")},
      {element(R"("viewOverrides":{"post":{"lighting":{"exposure":17}}})"),
       runtime("Project contains an invalid numeric value")},
      {element(R"("thumbnailPng":"not base64!")"), doctest::jsonError(platform::kJsonInvalidArgument)},
      {element(R"("hidden":"yes","source":"s")"), wrongType},
      {element(R"("hidden":"yes")"), ""},  // not read without a source
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 120));
    EXPECT_EQ(failureOf([&] { readCameraBookmark(parse(c.json)); }), c.failure);
  }
  // The reader lets a field of view slightly above 170 through and does not clamp it. The writer
  // refuses this same value (the fov row below), so a bookmark that was read is not sure to be
  // writable.
  EXPECT_EQ(readOne(R"("fieldOfView":170.00005)").fieldOfView, 170.00005f);
  CameraBookmark sized = readOne(R"("width":16,"height":8192)");
  EXPECT_EQ(sized.outputWidth, 16);
  EXPECT_EQ(sized.outputHeight, 8192);
  EXPECT_EQ(readOne(R"("group":"Ground floor")").group, "Ground floor");
}

// These inputs do not fail the element: the reader falls back to the member's default and goes on.
// A hostId of 129 characters becomes empty rather than being cut to 128.
TEST(Bookmarks, SilentRepairs) {
  EXPECT_FALSE(readOne(R"("hidden":true)").hidden);
  EXPECT_TRUE(readOne(R"("hidden":true,"source":"s")").hidden);
  EXPECT_EQ(readOne(R"("hostId":")" + std::string(129, 'h') + "\"").hostId, "");
  EXPECT_EQ(readOne(R"("hostId":")" + std::string(128, 'h') + "\"").hostId, std::string(128, 'h'));

  std::string png = doctest::thumbnailBytes();
  EXPECT_EQ(readOne(R"("thumbnailPng":")" + platform::encodeBase64(png) + "\"").thumbnail, png);
  // The bytes start like a JPEG and number 64, more than the 45 of the valid PNG, so the content
  // and not a short length gets the thumbnail dropped.
  std::string jpeg = "\xff\xd8\xff\xe0" + std::string(60, 'j');
  EXPECT_TRUE(readOne(R"("thumbnailPng":")" + platform::encodeBase64(jpeg) + "\"").thumbnail.empty());
  std::string wrongSize = doctest::thumbnailBytes(151, 84);
  EXPECT_TRUE(readOne(R"("thumbnailPng":")" + platform::encodeBase64(wrongSize) + "\"").thumbnail.empty());
  // 87,385 characters are not even decoded (the text is not valid base64 either).
  EXPECT_TRUE(readOne(R"("thumbnailPng":")" + std::string(87385, 'A') + "\"").thumbnail.empty());

  // The studio's camera list refuses instead.
  auto strict = [](const std::string& extra) {
    return failureOf([&] { readCameraBookmark(parse(element(extra)), ThumbnailRule::refuseInvalid); });
  };
  // An image of 65536 bytes, the largest PngTest accepts, encodes to 21846 groups of 4, or 87384
  // characters. One character more cannot come from an allowed image, so the length is refused
  // before any decoding.
  EXPECT_EQ(strict(R"("thumbnailPng":")" + std::string(87385, 'A') + "\""),
            runtime("Camera thumbnail text is too large"));
  EXPECT_EQ(strict(R"("thumbnailPng":")" + platform::encodeBase64(jpeg) + "\""), runtime("Invalid camera thumbnail"));
  EXPECT_EQ(strict(R"("thumbnailPng":")" + platform::encodeBase64(png) + "\""), "");
}

TEST(Bookmarks, ListLimits) {
  EXPECT_EQ(readCameraBookmarks(list(256)).size(), 256u);
  EXPECT_EQ(failureOf([] { readCameraBookmarks(list(257)); }), runtime("Too many camera bookmarks"));
  // The text must be an array at the top level: an object already fails in parsing, whereas [1]
  // parses and fails later, when its element is used as an object.
  EXPECT_EQ(failureOf([] { readCameraBookmarks("{}"); }), doctest::jsonError(platform::kJsonInvalidString));
  EXPECT_EQ(failureOf([] { readCameraBookmarks("[1]"); }), doctest::jsonError(platform::kJsonIllegalMethodCall));

  std::vector<CameraBookmark> many(256, readOne(""));
  EXPECT_EQ(readCameraBookmarks(writeCameraBookmarks(many)).size(), 256u);
  many.push_back(readOne(""));
  EXPECT_EQ(failureOf([&] { writeCameraBookmarks(many); }), runtime("Too many camera bookmarks"));
}

TEST(Bookmarks, WriterRefusalsAndOmissions) {
  // Each row spoils one aspect of a bookmark that is otherwise writable, so the message can be
  // traced to that change.
  struct Case {
    const char* name;
    void (*change)(CameraBookmark&);
    std::string failure;
  } cases[] = {
      {"empty name", [](CameraBookmark& b) { b.name.clear(); }, runtime("Invalid camera name")},
      {"long name", [](CameraBookmark& b) { b.name = std::string(129, 'x'); }, runtime("Invalid camera name")},
      {"fov", [](CameraBookmark& b) { b.fieldOfView = 170.00005f; }, runtime("Invalid bookmarked field of view")},
      {"size", [](CameraBookmark& b) { b.outputWidth = 15, b.outputHeight = 900; }, runtime("Cannot save invalid output size")},
      {"scene state", [](CameraBookmark& b) { b.sceneState = std::string(129, 's'); },
       runtime("Invalid camera scene state or source")},
      {"group", [](CameraBookmark& b) { b.group = std::string(129, 'g'); }, runtime("Invalid camera group name")},
      {"view state", [](CameraBookmark& b) { b.layoutState = std::string(129, 'v'); }, runtime("Invalid camera view state")},
      {"thumbnail", [](CameraBookmark& b) { b.thumbnail = "\xff\xd8\xff\xe0" + std::string(60, 'j'); },
       runtime("Cannot save invalid camera thumbnail")},
      {"lens", [](CameraBookmark& b) { b.hasLens = true, b.lens.clipFar = -1.0f; }, runtime("Cannot save invalid camera lens")},
      {"sun", [](CameraBookmark& b) {
         // The optional is filled first because its members cannot be reached through -> while it
         // is empty.
         b.viewOverrides.environment = CameraEnvironment();
         b.viewOverrides.environment->sunLocation.hour = std::numeric_limits<float>::infinity();
       }, runtime("Invalid sun location")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CameraBookmark b = readOne("");
    c.change(b);
    EXPECT_EQ(failureOf([&] { writeCameraBookmark(b); }), c.failure);
  }

  CameraBookmark b = readOne("");
  // A width of 0 means no output size, so the pair is left out although the height is 900. A width
  // of 15, as in the size row above, is an error instead.
  b.outputWidth = 0;
  b.outputHeight = 900;
  b.hidden = true;       // no source: dropped
  b.hostId = "host";     // no source: dropped
  std::optional<Json> written = writeCameraBookmark(b);
  ASSERT_TRUE(written.has_value());
  // Floats are widened to double before printing, so a distance of 11.59f appears as
  // 11.59000015258789, while 0.5 and 45 are exact in binary and print short. The member order is
  // part of the expected text.
  EXPECT_EQ(platform::serializeJson(*written),
            R"({"name":"Hall","view":{"azimuth":0.5,"elevation":0.44663628935813904,"distance":11.59000015258789,)"
            R"("roll":0,"focus":[-23.207300186157227,7.609829902648926,81.74299621582031]},"fieldOfView":45})");

  // A bookmark whose view cannot be made canonical is left out of a list without error.
  CameraBookmark lost = readOne("");
  // A NaN azimuth gives an empty optional here, not an exception. In a list the entry vanishes, so
  // three bookmarks come back as two and later positions shift by one.
  lost.view.azimuth = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(writeCameraBookmark(lost).has_value());
  EXPECT_EQ(readCameraBookmarks(writeCameraBookmarks({b, lost, b})).size(), 2u);
}

TEST(Bookmarks, FullBookmarkGoldenAndRoundTrip) {
  clearPathRegistriesForTesting();
  CameraBookmark full = fullBookmark();
  CameraBookmark plain = readOne("");
  std::string text = writeCameraBookmarks({full, plain});
  Json pretty = platform::parseJsonArray(text);
  doctest::expectGolden("camera_list.json", platform::serializeJsonPretty(pretty) + "\n");
  std::vector<CameraBookmark> back = readCameraBookmarks(text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1], plain);
  // The environment and post overrides keep only their groups' fields, so compare what was kept.
  CameraBookmark expected = full;
  // The environment comes back with sunColorMode 0, so the expected copy gets that value before
  // the structs are compared whole.
  expected.viewOverrides.environment->lighting.sunColorMode = 0.0f;
  EXPECT_EQ(back[0].viewOverrides.environment, expected.viewOverrides.environment);
  EXPECT_EQ(back[0].viewOverrides.post, expected.viewOverrides.post);
  EXPECT_EQ(back[0], expected);
  EXPECT_TRUE(doctest::sameBits(*back[0].viewOverrides.post, *full.viewOverrides.post));
  EXPECT_EQ(writeCameraBookmarks(back), text);
}

TEST(Bookmarks, CameraGroups) {
  std::vector<CameraGroup> groups;
  // The groups read so far are passed in so that a duplicate can be found; the caller adds the
  // result itself. Case is ignored in the comparison, so EXTERIOR clashes with Exterior.
  groups.push_back(readCameraGroup(parse(R"({"name":"Exterior","collapsed":true,"sceneState":"Day"})"), groups));
  EXPECT_TRUE(groups[0].collapsed);
  EXPECT_EQ(groups[0].sceneState, "Day");
  EXPECT_EQ(failureOf([&] { readCameraGroup(parse(R"({"name":"EXTERIOR"})"), groups); }),
            runtime("Duplicate camera group name"));
  EXPECT_EQ(failureOf([&] { readCameraGroup(parse(R"({"collapsed":false})"), groups); }),
            runtime("Invalid camera group name"));
  EXPECT_EQ(failureOf([&] { readCameraGroup(parse(R"({"name":"B","layoutState":""})"), groups); }),
            runtime("Invalid camera group state"));
  EXPECT_EQ(failureOf([&] { readCameraGroup(platform::parseJson("[]"), groups); }),
            doctest::jsonError(platform::kJsonIllegalMethodCall));
}

TEST(Thumbnails, PngTest) {
  std::string png = doctest::thumbnailBytes();
  EXPECT_EQ(png.size(), 45u);
  EXPECT_TRUE(isValidThumbnailPng(png));
  EXPECT_FALSE(isValidThumbnailPng(png.substr(0, 44)));
  // Padding after the image is accepted while the total stays within 65536 bytes: 45 + 65491
  // passes, 45 + 65492 does not.
  EXPECT_TRUE(isValidThumbnailPng(png + std::string(65536 - 45, '\0')));
  EXPECT_FALSE(isValidThumbnailPng(png + std::string(65537 - 45, '\0')));
  EXPECT_FALSE(isValidThumbnailPng(doctest::thumbnailBytes(150, 85)));
  std::string wrongChunk = png;
  // Offset 12 is the first letter of the first chunk's type, after the 8-byte signature and the
  // 4-byte length. The type is compared exactly, so iHDR does not pass for IHDR.
  wrongChunk[12] = 'i';
  EXPECT_FALSE(isValidThumbnailPng(wrongChunk));
}

}  // namespace

}  // namespace camera_bookmark_test
