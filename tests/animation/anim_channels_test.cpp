/*
 * Pins down the table of animation channels, the reader for numbers in animation JSON and the
 * values of a freshly made timeline. The tests share no state. Names, indexes, kinds and defaults
 * are written out literally, so a changed or reordered table row shows up here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "timeline/anim_channels.h"
#include "timeline/anim_number.h"
#include "timeline/timeline.h"

namespace anim_channels_test {

namespace {

TEST(AnimChannels, LookupIsExactAndCoversOnlyTheTable) {
  EXPECT_EQ(findAnimChannel("sunIntensity"), 0);
  EXPECT_EQ(findAnimChannel("exposure"), 20);
  EXPECT_EQ(findAnimChannel("sunHour"), 69);
  // Case and a trailing space count: the lookup neither folds nor trims.
  for (const char* name : {"SunIntensity", "sunIntensity ", "", "shutter", "multiplier", "enabled"}) {
    EXPECT_FALSE(findAnimChannel(name).has_value()) << name;
  }
  // The explicit length 9 keeps the NUL in the view. A lookup that compared C strings would stop
  // there and wrongly find "exposure".
  EXPECT_FALSE(findAnimChannel(std::string_view("exposure\0", 9)).has_value());
  for (std::size_t i = 0; i < animChannels.size(); ++i) {
    const AnimChannel& row = animChannelAt(static_cast<std::uint8_t>(i));
    // Of two rows with the same name the lookup could return only one index, so the other row
    // would fail here.
    EXPECT_EQ(findAnimChannel(row.name), i) << "every name is unique";
    EXPECT_LE(row.min, row.defaultValue) << row.name;
    EXPECT_LE(row.defaultValue, row.max) << row.name;
  }
}

TEST(AnimChannels, KindsOfTheRows) {
  std::vector<std::string> stepped;
  std::vector<std::string> angles;
  for (const AnimChannel& row : animChannels) {
    if (row.kind == 2) stepped.emplace_back(row.name);
    if (row.kind == 1) angles.emplace_back(row.name);
  }
  // The lists follow table order, so moving a row matters as well as adding one. The extra
  // parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(stepped, (std::vector<std::string>{"backgroundOverride", "skyMode", "filmicEnabled", "whiteBalanceEnabled",
                                               "bloomEnabled", "bloomSize", "glareEnabled", "glareStreaks",
                                               "glareLength"}));
  EXPECT_EQ(angles, (std::vector<std::string>{"sunAzimuth", "environmentRotation", "glareAngle"}));
  EXPECT_EQ(shutterChannel.defaultValue, 0.016666668f);
  EXPECT_EQ(lightEnabledChannel.kind, 2);
  EXPECT_EQ(lightMultiplierChannel.max, 100.0f);
}

// The limits have a small tolerance: 240.00005 passes a maximum of 240 and 240.0002 does not. An
// accepted value comes back as written, not pulled to the limit.
TEST(AnimChannels, NumberReaderToleranceWithoutClamping) {
  const platform::Json object = platform::parseJsonObject(
      R"({"ok": 240.00005, "over": 240.0002, "low": 0.99995, "text": "5", "flag": true})");
  EXPECT_EQ(readAnimNumber(object, "ok", 30, 1, 240), 240.00005);
  EXPECT_EQ(readAnimNumber(object, "low", 30, 1, 240), 0.99995);
  EXPECT_EQ(readAnimNumber(object, "missing", 30, 1, 240), 30);
  // The unary plus turns each lambda into a plain function pointer, giving the list one element
  // type. The last two cases show that the fallback for a missing key is range-checked too.
  for (auto read : {+[](const platform::Json& o) { return readAnimNumber(o, "over", 30, 1, 240); },
                    +[](const platform::Json& o) { return readAnimNumber(o, "missing", 300, 1, 240); },
                    +[](const platform::Json& o) {
                      return readAnimNumber(o, "missing", std::numeric_limits<double>::quiet_NaN(), 1, 240);
                    }}) {
    try {
      read(object);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Animation contains an invalid numeric value");
    }
  }
  // A value of the wrong JSON type is refused, not converted, even when the text reads as a
  // number.
  EXPECT_THROW(readAnimNumber(object, "text", 30, 1, 240), platform::JsonError);
  EXPECT_THROW(readAnimNumber(object, "flag", 30, 1, 240), platform::JsonError);
}

TEST(Timeline, DefaultRecord) {
  const Timeline t;
  EXPECT_EQ(t.fps, 30.0);
  EXPECT_EQ(t.startFrame, 0);
  EXPECT_EQ(t.endFrame, 150);
  EXPECT_TRUE(t.loop);
  EXPECT_EQ(t.cameraMode, CameraPathMode::orbit);
  // Indexes run from 0 to 69, which just covers "sunHour" at 69 in the lookup test.
  ASSERT_EQ(t.channels.size(), 70u);
  for (const KeyTrack& track : t.channels) EXPECT_TRUE(track.empty());
  EXPECT_FALSE(t.sun.enabled);
  EXPECT_EQ(t.sun.latitude, 10.7769);
  EXPECT_EQ(t.sun.longitude, 106.7009);
  EXPECT_EQ(t.sun.timeZone, 7.0);
  EXPECT_EQ(t.sun.year, 2026);
  EXPECT_EQ(t.host.fps, 30.0);
  EXPECT_EQ(t.host.outOfRange, (OutOfRange{OutOfRangeMode::hold, OutOfRangeMode::hold}));
  EXPECT_TRUE(t.shotSettings.autoTransition);
  EXPECT_TRUE(t.shotSettings.evenSpeed);
  EXPECT_EQ(t.editor.timeDisplay, 1);
  EXPECT_EQ(t.editor.snap, 1);
  EXPECT_EQ(t.playback.width, 1920u);
  EXPECT_EQ(t.playback.height, 1080u);
  EXPECT_EQ(t.playback.speed, 1.0);
  const ShotView view;
  EXPECT_EQ(view.distance, 11.59f);
  EXPECT_EQ(view.focus, (std::array<float, 3>{-23.2073f, 7.60983f, 81.743f}));
  EXPECT_EQ(view.fieldOfView, 45.0f);
}

}  // namespace

}  // namespace anim_channels_test
