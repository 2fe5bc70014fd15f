/*
 * Checks readTimeline from document text to Timeline: which documents it refuses and with what
 * message, what it fills in when members are absent, and how it sorts, rounds, clamps and converts
 * what it accepts. Documents are put together from JSON fragments by the helpers here and in the
 * test support header, so a case states only the members it is about. Refusals go through one
 * function that turns both kinds of exception into text, while accepted documents are compared
 * field by field. The last test covers shots without the current timing version, whose holds,
 * durations and cuts are converted while reading.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "timeline/timeline_reader.h"
#include "support/timeline_document.h"

namespace timeline_reader_test {

namespace {

using testsupport::hostMember;
using testsupport::repeatedArray;
using testsupport::repeatedString;
using testsupport::timelineDocument;

// Gives the reader's own message, the JSON layer's message behind a prefix, or "accepted". The two
// exception types are unrelated, so both need a handler. The prefix keeps a wrong type or a
// missing key from passing for a rule of the reader.
std::string refusal(const std::string& document) {
  try {
    (void)readTimeline(document);
  } catch (const std::runtime_error& e) {
    return e.what();
  } catch (const platform::JsonError& e) {
    return "JSON layer: " + e.message();
  }
  return "accepted";
}

// A view without members is valid and takes the defaults, but the view key itself must be there
// for a camera key or a shot.
const std::string kView = R"("view": {})";
// Forward and up are perpendicular and not zero, so the sample passes the host camera check and a
// refusal must come from whatever a row puts around it.
const std::string kSample = R"({"eye": [0, 0, 0], "forward": [0, 1, 0], "up": [0, 0, 1]})";

// A host animation over frames 0..9 with one camera track of the given samples; `more` adds members
// to the animation, `track` to the track.
std::string hostCamera(const std::string& samples, const std::string& more = "", const std::string& track = "") {
  // The separating comma is added here for track members, whereas text passed as `more` has to
  // bring its own leading comma. Leaving that out would make the document malformed and hide the
  // message under test.
  const std::string trackMembers = track.empty() ? "" : ", " + track;
  return hostMember(R"("end": 9, "cameras": [{"source": "cam", "samples": )" + samples + trackMembers + "}]" + more);
}

// A timeline whose host animation has a light sample with a record, one of its keys changed.
std::string lightRecord(const std::string& key, const std::string& value) {
  // The base record is valid and holds the required keys, so a refusal can be traced to the one
  // key that is replaced. Its specular and diffuse are left out because they are optional.
  platform::Json record = platform::parseJsonObject(
      R"({"position": [0, 0, 0], "type": 1, "color": [1, 1, 1], "radiance": 1, "axisU": [1, 0, 0], "radius": 1,)"
      R"( "axisV": [0, 1, 0], "area": 1, "normal": [0, 0, 1], "flags": 0, "directional": 0})");
  // The value is parsed as JSON, so a row can put in a number such as 2.5 as well as an array such
  // as [1e9, 0, 0].
  platform::setJson(record, key, platform::parseJson(value));
  return timelineDocument(hostMember(R"("lights": [{"id": 1, "samples": [{"record": )" +
                                     platform::serializeJson(record) + "}]}]"));
}

// A document and the exact text that refusal must give for it, which is "accepted" for the valid
// neighbour of a limit.
struct Row {
  std::string document;
  std::string message;
};

// One row per message of the timeline and host-animation readers, with the boundary cases beside them.
std::vector<Row> messageTable() {
  // Many rows stand on both sides of a limit. Exposure ends at 16 with a small tolerance, so
  // 16.00009 passes and 16.001 does not. Names are measured in UTF-16 units: 64 characters of two
  // units make 128 and pass, and one more letter makes 129. A recorded path takes ten numbers a
  // frame and needs two frames, so 20 numbers pass while 10 and 25 fail. Over frames 0 to 9, one
  // sample with repeat 9 fills all ten frames, and repeat 10 is one too many.
  const std::string key = R"({"time": 0, )" + kView + "}";
  return {
      {"[1, 2]", "Animation JSON is malformed"},
      {R"({"format": "K3OrlentoTimeline", )", "Animation JSON is malformed"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + timelineDocument(), "Animation JSON is malformed"},
      {R"({"format": "K3OrlentoTimeline", "version": 2})", "Unsupported animation format"},
      {R"({"format": "k3orlentotimeline", "version": 1})", "Unsupported animation format"},
      {"{}", "Unsupported animation format"},
      {timelineDocument(R"("startFrame": 10.5, "endFrame": 20)"), "Invalid animation frame range"},
      {timelineDocument(R"("startFrame": 11, "endFrame": 10)"), "Invalid animation frame range"},
      {timelineDocument(R"("fps": 0.5)"), "Animation contains an invalid numeric value"},
      {timelineDocument(R"("channels": {"exposure": [{"value": 16.001}]})"),
       "Animation contains an invalid numeric value"},
      {timelineDocument(R"("channels": {"exposure": [{"value": 16.00009}]})"), "accepted"},
      {timelineDocument(R"("playback": {"width": 15})"), "Animation contains an invalid numeric value"},
      {timelineDocument(R"("cameraMode": "EyeTarget")"), "Unknown camera path mode"},
      {timelineDocument(R"("camera": )" + repeatedArray("{}", 100001)), "Too many camera keys"},
      {timelineDocument(R"("camera": [{"name": )" + repeatedString("a", 129) + ", " + kView + "}]"),
       "Camera key name is too long"},
      // 64 characters outside the basic plane are 128 UTF-16 units (256 bytes).
      {timelineDocument(R"("camera": [{"name": )" + repeatedString("\xF0\x9F\x98\x80", 64) + ", " + kView + "}]"),
       "accepted"},
      {timelineDocument(R"("camera": [{"name": )" + repeatedString("\xF0\x9F\x98\x80", 64, "a") + ", " + kView + "}]"),
       "Camera key name is too long"},
      {timelineDocument(R"("camera": [{"time": 2, )" + kView + R"(}, {"time": 1, )" + kView + R"(}, {"time": 1, )" +
                        kView + "}]"),
       "Duplicate camera key time"},
      {timelineDocument(R"("camera": [{"time": 1, )" + kView + R"(}, {"time": 1.0000005, )" + kView + "}]"),
       "Duplicate camera key time"},
      {timelineDocument(R"("channels": {"exposure": [{"interp": "cubic"}]})"), "Unknown key interpolation"},
      {timelineDocument(R"("channels": {"exposure": )" + repeatedArray("{}", 100001) + "}"),
       "Too many keys in an animation track"},
      {timelineDocument(R"("channels": {"exposure": [{"time": 1}, {"time": 1.000001}]})"),
       "Duplicate key time in exposure"},
      {timelineDocument(R"("shutter": [{"time": 1}, {"time": 1}])"), "Duplicate key time in shutter"},
      {timelineDocument(R"("lights": [{"id": 1, "multiplier": [{"time": 0}, {"time": 0}]}])"),
       "Duplicate key time in multiplier"},
      {timelineDocument(R"("lights": )" + repeatedArray(R"({"id": 1})", 4097)), "Too many light tracks"},
      {timelineDocument(R"("lights": [{"id": 4095}, {"id": 65536}, {"id": 0}, {"id": 196607}])"), "accepted"},
      {timelineDocument(R"("lights": [{"id": 4096}])"), "Invalid light identity"},
      {timelineDocument(R"("lights": [{"id": 196608}])"), "Invalid light identity"},
      {timelineDocument(R"("lights": [{"id": 1.5}])"), "Invalid light identity"},
      {timelineDocument(R"("lights": [{"id": -1}])"), "Invalid light identity"},
      {timelineDocument(R"("lights": [{"id": 3}, {"id": 2}, {"id": 3}])"), "Duplicate light track"},
      {timelineDocument(R"("lights": [{"id": 3, "source": )" + repeatedString("s", 1025) + "}]"),
       "Light identity is too long"},
      {timelineDocument(hostMember(R"("parts": 2, "part": 1, "id": "transfer")")), "A saved host animation must be complete"},
      {timelineDocument(R"("shots": )" + repeatedArray("{}", 1001)), "Too many camera shots"},
      {timelineDocument(R"("shots": [{"name": )" + repeatedString("n", 129) + ", " + kView + "}]"),
       "Camera shot name is too long"},
      {timelineDocument(R"("shotTiming": 2, "shots": [{"ease": "slowstart", )" + kView + "}]"),
       "Unknown camera path easing"},
      {timelineDocument(R"("shots": [{"ease": "slowstart", )" + kView + "}]"), "accepted"},
      {timelineDocument(R"("shotTiming": 0.5)"), "Animation contains an invalid numeric value"},
      {timelineDocument(R"("shots": [{"duration": 0, )" + kView + "}]"), "Animation contains an invalid numeric value"},
      {timelineDocument(R"("shotTiming": 2, "shots": [{"duration": 0, )" + kView + "}]"), "accepted"},
      {timelineDocument(R"("shotSettings": {"speed": "fast"})"), "Unknown camera shot speed"},
      {timelineDocument(R"("shots": [{"view": {"focus": [1, 2]}}])"), "Camera vectors need three coordinates"},
      {timelineDocument(R"("shots": [{"view": {"focus": [1, 2, 1000001]}}])"), "Invalid camera coordinate"},
      {timelineDocument(R"("shots": [{"view": {"eye": [0, 0, 0], "forward": [0, 1, 0], "up": [0, 2, 0]}}])"),
       "Explicit camera forward/up must be non-zero and not parallel"},
      {timelineDocument(R"("shots": [{"view": {"eye": [0, 0, 0], "forward": [0, 0, 0], "up": [0, 0, 1]}}])"),
       "Explicit camera forward/up must be non-zero and not parallel"},
      {timelineDocument(R"("shots": [{"view": {}, "path": {"frames": )" + repeatedArray("0", 10) + "}}]"),
       "Invalid recorded camera path"},
      {timelineDocument(R"("shots": [{"view": {}, "path": {"frames": )" + repeatedArray("0", 25) + "}}]"),
       "Invalid recorded camera path"},
      {timelineDocument(R"("shots": [{"view": {}, "path": {"frames": )" + repeatedArray("0", 20) + "}}]"), "accepted"},
      {timelineDocument(R"("shots": [{"view": {}, "path": {"frames": [0, 0, 0, 3, 0, 0, 0, 0, 1, 45,)"
                        R"( 0, 0, 0, 0, 1, 0, 0, 0, 1, 45]}}])"),
       "Invalid recorded camera path value"},
      {timelineDocument(R"("shots": [{"view": {}, "path": {"frames": [0, 0, 0, 0, 1, 0, 0, 0, 1, 171,)"
                        R"( 0, 0, 0, 0, 1, 0, 0, 0, 1, 45]}}])"),
       "Invalid recorded camera path value"},
      {timelineDocument(R"("shots": [{"view": {"elevation": 1.5}}])"), "Animation contains an invalid numeric value"},
      // The host-animation reader.
      {timelineDocument(R"("host": {"format": "K3HostAnimation", "version": 2})"), "Unsupported host animation format"},
      {timelineDocument(hostMember(R"("source": )" + repeatedString("s", 65))), "Host animation text field is too long"},
      {timelineDocument(hostMember(R"("end": 99999)")), "accepted"},
      // 4.7 KB whose tracks repeat one sample each to frame 99999: trimmed while read, so it opens
      // with the work of what it keeps (the host reader's tests count the samples built).
      {testsupport::repeatToTheEndDocument(65), "accepted"},
      {timelineDocument(hostMember(R"("end": 100000)")), "Invalid host animation frame range"},
      {timelineDocument(hostMember(R"("start": 0.5, "end": 3)")), "Invalid host animation frame range"},
      {timelineDocument(hostMember(R"("start": 4, "end": 3)")), "Invalid host animation frame range"},
      {timelineDocument(hostMember(R"("outOfRange": ["hold", "bounce"])")), "Unknown host animation out-of-range mode"},
      {timelineDocument(hostMember(R"("outOfRange": ["hold"])")), "Host animation out-of-range needs [before, after]"},
      {timelineDocument(hostMember(R"("parts": 2, "part": 2, "id": "x")")), "Invalid host animation part"},
      {timelineDocument(hostMember(R"("parts": 2.5, "id": "x")")), "Invalid host animation part"},
      {timelineDocument(hostMember(R"("parts": 2)")), "A split host animation needs a transfer id"},
      {timelineDocument(hostMember(R"("cameras": )" + repeatedArray("{}", 257))), "Too many host animation tracks"},
      {timelineDocument(hostMember(R"("environment": )" + repeatedArray("{}", 256))), "accepted"},
      {timelineDocument(hostMember(R"("cameras": [{"samples": [)" + kSample + "]}]")), "Host camera track needs a source"},
      {timelineDocument(hostCamera("[" + kSample + "]", "", R"("start": 2.5)")),
       "Host animation track start must be a whole frame"},
      {timelineDocument(hostCamera("[" + kSample + "]", "", R"("start": 10)")),
       "Animation contains an invalid numeric value"},
      {timelineDocument(hostCamera("[" + kSample + "]", "", R"("start": 9)")), "accepted"},
      {timelineDocument(hostCamera("[" + kSample + R"(, {"repeat": 1}])", "", R"("start": 9)")),
       "Host animation track is longer than its range"},
      {timelineDocument(hostMember(R"("instances": [{"instance": -1, "samples": []}])")), "Invalid host animation instance"},
      {timelineDocument(hostMember(R"("instances": [{"instance": 4294967296, "samples": []}])")),
       "Invalid host animation instance"},
      {timelineDocument(hostMember(R"("lights": [{"id": 1048576, "samples": []}])")), "Invalid host animation light id"},
      {timelineDocument(hostCamera(R"([{"repeat": 1}])")), "Invalid host animation repeat"},
      {timelineDocument(hostCamera("[" + kSample + R"(, {"repeat": 0}])")), "Invalid host animation repeat"},
      {timelineDocument(hostCamera("[" + kSample + R"(, {"repeat": 1.5}])")), "Invalid host animation repeat"},
      {timelineDocument(hostCamera("[" + kSample + R"(, {"repeat": 100001}])")), "Invalid host animation repeat"},
      {timelineDocument(hostCamera("[" + kSample + R"(, {"repeat": 9}])")), "accepted"},
      {timelineDocument(hostCamera("[" + kSample + R"(, {"repeat": 10}])")),
       "Host animation track is longer than its range"},
      {timelineDocument(hostCamera(repeatedArray(kSample, 11))), "Host animation track is longer than its range"},
      {timelineDocument(hostCamera("[]")), "Host animation track has no samples"},
      {timelineDocument(hostCamera(R"([{"eye": [0, 0], "forward": [0, 1, 0], "up": [0, 0, 1]}])")),
       "Host animation camera eye has the wrong size"},
      {timelineDocument(hostCamera(R"([{"eye": [0, 0, 0], "forward": [0, 1, 0, 0], "up": [0, 0, 1]}])")),
       "Host animation camera forward has the wrong size"},
      {timelineDocument(hostCamera(R"([{"eye": [0, 0, 0], "forward": [0, 1, 0], "up": [0, 0, 1e7]}])")),
       "Host animation camera up is out of range"},
      {timelineDocument(hostCamera(R"([{"eye": [0, 0, 0], "forward": [0, 0, 1], "up": [0, 0, 2]}])")),
       "Host camera forward/up must be non-zero and not parallel"},
      {timelineDocument(hostMember(R"("end": 3, "instances": [{"instance": 1, "samples": [[1, 2, 3]]}])")),
       "Host animation matrix has the wrong size"},
      {timelineDocument(hostMember(R"("end": 3, "instances": [{"instance": 1, "samples": [)" +
                                   repeatedArray("1e9", 12) + "]}]")),
       "Host animation matrix is out of range"},
      {timelineDocument(hostMember(R"("lights": [{"id": 1, "samples": [{"color": [1, 1]}]}])")),
       "Host animation light colour has the wrong size"},
      {timelineDocument(hostMember(R"("lights": [{"id": 1, "samples": [{"color": [1, -0.5, 1]}]}])")),
       "Host light colour must not be negative"},
      {timelineDocument(hostMember(R"("lights": [{"id": 1, "samples": [{}]}])")), "Host light sample carries no value"},
      {lightRecord("radiance", "1e17"), "Host light record value is out of range"},
      {lightRecord("type", "2.5"), "Host light record type must be 0..4"},
      {lightRecord("axisV", "[1e9, 0, 0]"), "Host animation light record vector is out of range"},
      {lightRecord("flags", "64"), "Host light record flags must be 0..63"},
      {lightRecord("flags", "63"), "accepted"},
      {timelineDocument(hostMember(R"("cameras": [{"source": "a", "samples": [)" + kSample +
                                   R"(]}, {"source": "a", "samples": [)" + kSample + "]}]")),
       "Duplicate host animation camera track"},
      {timelineDocument(hostMember(R"("cameras": [{"source": "a", "samples": [)" + kSample +
                                   R"(]}, {"source": "A", "samples": [)" + kSample + "]}]")),
       "accepted"},
      {timelineDocument(hostMember(R"("instances": [{"instance": 5, "samples": [)" + repeatedArray("0", 12) +
                                   R"(]}, {"instance": 5, "samples": [)" + repeatedArray("0", 12) + "]}]")),
       "Duplicate host animation instance track"},
      {timelineDocument(hostMember(R"("lights": [{"id": 2, "samples": [{"enabled": true}]},)"
                                   R"( {"id": 2, "samples": [{"enabled": false}]}])")),
       "Duplicate host animation light track"},
      {timelineDocument(hostMember(R"("environment": [{"channel": "exposure", "samples": [1]},)"
                                   R"( {"channel": "exposure", "samples": [2]}])")),
       "Duplicate host animation environment track"},
      {timelineDocument(hostMember(R"("activeCamera": "cam")")), "Host animation active camera has no track"},
      {timelineDocument(hostCamera("[" + kSample + "]", R"(, "activeCamera": "Cam")")),
       "Host animation active camera has no track"},
      {timelineDocument(hostCamera("[" + kSample + "]", R"(, "activeCamera": "cam")")), "accepted"},
  };
}

// Holds the readers to the exact wording of their messages, so changing a text means changing its
// row too. Some rows also fix where a rule applies: the ease "slowstart" is refused with
// shotTiming 2 but accepted without it, and a duration of 0 is the other way round. Track sources
// are compared with case, so "a" and "A" are two tracks, and "Cam" does not name the track "cam".
TEST(TimelineReader, EveryMessage) {
  // The expected message also fixes the order of the checks. The 100001 empty camera keys have no
  // view, which alone would be a JSON error, yet the row expects the count to be refused, so the
  // count must be tested before the entries are read. In the same way 4097 lights with one id are
  // too many, not duplicates. A repeat of 100001 is an invalid repeat before it is a track longer
  // than its range.
  for (const Row& row : messageTable()) {
    // Some documents hold more than 100000 elements, so a failure prints just the first 300
    // characters.
    EXPECT_EQ(refusal(row.document), row.message) << row.document.substr(0, 300);
  }
}

TEST(TimelineReader, OversizedText) {
  // 256 MiB after the byte order mark is the most the reader looks at; its pages are never touched.
  const std::size_t size = kMaxAnimationJsonBytes + 4;
  // A plain new[] leaves the characters uninitialised, which is what keeps the memory untouched;
  // std::make_unique would write zeros to all of it. The size is three bytes of mark plus one byte
  // more than the limit. Since the rest is never set, the reader has to refuse by length before it
  // looks at the content.
  std::unique_ptr<char[]> text(new char[size]);
  text[0] = '\xEF';
  text[1] = '\xBB';
  text[2] = '\xBF';
  try {
    (void)readTimeline(std::string_view(text.get(), size));
    // Without this, a reader that returned normally would let the test pass, because the
    // expectation below runs only when something is thrown.
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Animation JSON is too large");
  }
  // The mark by itself is no reason to refuse. A single one is skipped, while the message table
  // shows that a second one makes the text malformed.
  EXPECT_EQ(refusal("\xEF\xBB\xBF" + timelineDocument()), "accepted");
  EXPECT_EQ(refusal(""), "Animation JSON is malformed");
}

TEST(TimelineReader, JsonLayerErrors) {
  // Each document is valid JSON with a value of the wrong type or without a required key: fps as
  // text, loop as a number, a camera key without its view, a light without its id, an eye without
  // forward and up, a path without frames. Such mistakes surface as platform::JsonError and not as
  // one of the reader's own messages.
  for (const std::string& members : std::vector<std::string>{
           R"("fps": "30")", R"("loop": 1)", R"("camera": [{"time": 0}])", R"("camera": {})", R"("channels": [])",
        R"("channels": {"exposure": {}})", R"("lights": [{"source": "x"}])", R"("shots": [{"view": {"focus": 3}}])",
        R"("shots": [{"view": {"eye": [0, 0, 0]}}])", R"("shots": [{"view": {}, "path": {"fps": 30}}])",
        R"("shots": [{"view": {}, "path": {"frames": )" + repeatedArray("\"0\"", 20) + "}}]",
        R"("host": {"format": "K3HostAnimation", "version": 1, "cameras": [{"source": "a"}]})",
        R"("host": {"format": "K3HostAnimation", "version": 1, "environment": [{"channel": "exposure",)"
        R"( "samples": ["1"]}]})"}) {
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the prefix. The wording after it belongs to the JSON layer and is left
    // open.
    EXPECT_EQ(refusal(timelineDocument(members)).rfind("JSON layer: ", 0), 0u) << members;
  }
}

// Every section is optional. The result is compared with a default-constructed Timeline and not
// with written numbers, so a default can change in one place, but a reader that carries its own
// differing fallback is caught.
TEST(TimelineReader, FormatTagAloneGivesTheDefaultTimeline) {
  const Timeline t = readTimeline(timelineDocument());
  const Timeline d;
  EXPECT_EQ(t.fps, d.fps);
  EXPECT_EQ(t.startFrame, d.startFrame);
  EXPECT_EQ(t.endFrame, d.endFrame);
  EXPECT_EQ(t.loop, d.loop);
  EXPECT_EQ(t.cameraMode, d.cameraMode);
  EXPECT_TRUE(t.cameraKeys.empty());
  EXPECT_EQ(t.channels, d.channels);
  EXPECT_TRUE(t.lights.empty());
  EXPECT_EQ(t.sun.enabled, d.sun.enabled);
  EXPECT_EQ(t.sun.latitude, d.sun.latitude);
  EXPECT_EQ(t.sun.longitude, d.sun.longitude);
  EXPECT_EQ(t.sun.timeZone, d.sun.timeZone);
  EXPECT_EQ(t.sun.northOffset, d.sun.northOffset);
  EXPECT_EQ(t.sun.year, d.sun.year);
  EXPECT_EQ(t.sun.intensity, d.sun.intensity);
  EXPECT_EQ(t.host.source, d.host.source);
  EXPECT_EQ(t.host.fps, d.host.fps);
  EXPECT_EQ(t.host.start, d.host.start);
  EXPECT_EQ(t.host.end, d.host.end);
  // Tracks have no default content, so it is enough that the four lists are empty.
  EXPECT_TRUE(t.host.cameras.empty() && t.host.instances.empty() && t.host.lights.empty() && t.host.environment.empty());
  EXPECT_EQ(t.host.outOfRange, d.host.outOfRange);
  EXPECT_EQ(t.host.onDemand, d.host.onDemand);
  EXPECT_EQ(t.host.proxyFrames, d.host.proxyFrames);
  EXPECT_TRUE(t.shots.empty());
  EXPECT_EQ(t.shotSettings.autoTransition, d.shotSettings.autoTransition);
  EXPECT_EQ(t.shotSettings.evenSpeed, d.shotSettings.evenSpeed);
  EXPECT_EQ(t.shotSettings.speed, d.shotSettings.speed);
  EXPECT_EQ(t.shotSettings.equalize, d.shotSettings.equalize);
  EXPECT_EQ(t.editor.shotView, d.editor.shotView);
  EXPECT_EQ(t.editor.timeDisplay, d.editor.timeDisplay);
  EXPECT_EQ(t.editor.snap, d.editor.snap);
  EXPECT_EQ(t.playback.speed, d.playback.speed);
  EXPECT_EQ(t.playback.forceResolution, d.playback.forceResolution);
  EXPECT_EQ(t.playback.width, d.playback.width);
  EXPECT_EQ(t.playback.height, d.playback.height);
  EXPECT_TRUE(t.shutter.empty());
}

// The expected values belong to the document in the support header, so the two have to be changed
// together. Where a list is indexed, its size is mostly asserted first, which ends the test
// instead of reading past the end.
TEST(TimelineReader, EverySectionOfAFullDocument) {
  const Timeline t = readTimeline(testsupport::fullTimelineDocument());
  EXPECT_EQ(t.fps, 25.0);
  EXPECT_EQ(t.endFrame, 250);
  EXPECT_FALSE(t.loop);
  EXPECT_EQ(t.cameraMode, CameraPathMode::eyeTarget);

  ASSERT_EQ(t.cameraKeys.size(), 2u);
  EXPECT_EQ(t.cameraKeys[0].time, 0.0) << "keys are sorted by time";
  EXPECT_TRUE(t.cameraKeys[0].easeIn);
  EXPECT_TRUE(t.cameraKeys[0].view.explicitVectors);
  EXPECT_EQ(t.cameraKeys[0].view.distance, 10.0f) << "explicit vectors without a distance";
  // The document gives this key as vectors, and the orbit fields are worked out from them. Azimuth
  // 0 and elevation 0 mean looking level along positive y, and the focus is the point at the
  // fallback distance of 10 along that direction.
  EXPECT_NEAR(t.cameraKeys[0].view.azimuth, 0.0f, 1e-6);
  EXPECT_NEAR(t.cameraKeys[0].view.elevation, 0.0f, 1e-6);
  EXPECT_EQ(t.cameraKeys[0].view.focus, (std::array<float, 3>{0.0f, 0.0f, 2.0f}));
  EXPECT_EQ(t.cameraKeys[1].name, "Second");
  EXPECT_EQ(t.cameraKeys[1].interpolation, KeyInterpolation::linear);
  EXPECT_EQ(t.cameraKeys[1].view.fieldOfView, 60.0f);
  EXPECT_EQ(t.cameraKeys[1].view.azimuth, 1.0f);
  EXPECT_EQ(t.cameraKeys[1].view.distance, 20.0f);

  // The channel lists are indexed by position, and findAnimChannel gives the position for a name.
  const KeyTrack& exposure = t.channels[*findAnimChannel("exposure")];
  ASSERT_EQ(exposure.size(), 2u);
  EXPECT_EQ(exposure[0].time, 0.0);
  EXPECT_EQ(exposure[0].value, -1.0f);
  EXPECT_EQ(exposure[0].interpolation, KeyInterpolation::step);
  EXPECT_EQ(exposure[1].interpolation, KeyInterpolation::smooth);
  const KeyTrack& skyMode = t.channels[*findAnimChannel("skyMode")];
  ASSERT_EQ(skyMode.size(), 1u);
  EXPECT_EQ(skyMode[0].interpolation, KeyInterpolation::step) << "a stepped row always steps";

  ASSERT_EQ(t.lights.size(), 2u);
  EXPECT_EQ(t.lights[0].identity, 3u) << "light tracks ascend by identity";
  EXPECT_EQ(t.lights[0].enabled.size(), 2u);
  // A light is either on or off, so there is nothing to blend between two enabled keys and they
  // step.
  EXPECT_EQ(t.lights[0].enabled[1].interpolation, KeyInterpolation::step);
  EXPECT_EQ(t.lights[1].identity, 65536u);
  EXPECT_EQ(t.lights[1].source, "Sun lamp");
  EXPECT_EQ(t.lights[1].multiplier[0].value, 2.0f);
  ASSERT_EQ(t.shutter.size(), 1u);
  EXPECT_EQ(t.shutter[0].value, 0.01f);

  EXPECT_TRUE(t.sun.enabled);
  EXPECT_EQ(t.sun.latitude, 48.85);
  // An odd year tells the rounding rules apart: 2030.5 becomes 2031 here, while rounding halves to
  // even, as framesAtRate does, would give 2030.
  EXPECT_EQ(t.sun.year, 2031) << "halves round away from zero";
  EXPECT_EQ(t.sun.intensity, 1.5f);

  EXPECT_EQ(t.host.source, "Modeler");
  ASSERT_EQ(t.host.cameras.size(), 2u);
  EXPECT_EQ(t.host.cameras[0].source, "Cam A");
  EXPECT_EQ(t.host.cameras[0].start, 5);
  EXPECT_EQ(t.host.cameras[1].samples.size(), 4u);
  // Lists are held as they are after the host reader's trimming, so a count here can be lower than
  // the number of frames the document describes.
  EXPECT_EQ(t.host.instances.at(0).samples.size(), 1u);
  EXPECT_EQ(t.host.lights.at(0).samples.size(), 3u);
  ASSERT_EQ(t.host.environment.size(), 1u) << "sunHour is not a host channel";

  ASSERT_EQ(t.shots.size(), 3u);
  EXPECT_EQ(t.shots[0].hold, 1.0);
  EXPECT_EQ(t.shots[0].ease, ShotEase::slowBoth);
  EXPECT_TRUE(t.shots[0].lens.enabled);
  EXPECT_EQ(t.shots[0].lens.dofFStop, 2.8f);
  EXPECT_EQ(t.shots[0].lens.lensShiftX, 0.0f);
  EXPECT_EQ(t.shots[0].view.fieldOfView, 55.0f);
  EXPECT_EQ(t.shots[0].view.focus, (std::array<float, 3>{1.0f, 2.0f, 3.0f}));
  // Two frames are the fewest a recorded path may have. The flat list of numbers is split into
  // eye, forward, up and field of view, ten numbers a frame.
  ASSERT_EQ(t.shots[1].path.size(), 2u);
  EXPECT_EQ(t.shots[1].pathFps, 24.0);
  EXPECT_EQ(t.shots[1].path[1].eye, (std::array<float, 3>{0.0f, 1.0f, 1.7f}));
  EXPECT_EQ(t.shots[1].path[1].fieldOfView, 55.0f);
  // This shot has a recorded path but keeps its duration and is not made a cut. The conversion
  // that would change both applies to shots without the current timing version, as the last test
  // shows.
  EXPECT_EQ(t.shots[1].duration, 3.0) << "timed shots keep their values";
  EXPECT_FALSE(t.shots[1].cut);
  EXPECT_TRUE(t.shots[2].cut);
  // Straight down would be a quarter turn, about 1.57, where the azimuth loses its meaning. The
  // derived elevation stops at 1.45, whereas a written elevation of 1.5 is refused in the message
  // table.
  EXPECT_NEAR(t.shots[2].view.elevation, 1.45f, 1e-6) << "looking straight down, clamped";

  EXPECT_FALSE(t.shotSettings.autoTransition);
  EXPECT_EQ(t.shotSettings.speed, ShotSpeed::easeAtShots);
  EXPECT_EQ(t.shotSettings.equalize, 0.5f);
  EXPECT_TRUE(t.editor.shotView);
  EXPECT_EQ(t.editor.timeDisplay, 2);
  EXPECT_EQ(t.editor.snap, 2);
  EXPECT_EQ(t.playback.speed, 2.0);
  EXPECT_TRUE(t.playback.forceResolution);
  EXPECT_EQ(t.playback.width, 1280u) << "truncated";
  EXPECT_EQ(t.playback.height, 720u);
}

// Keys may come in any order and are sorted by time. Channel names are matched with case, so
// "Exposure" is not a known channel and its entry is passed over: its interpolation "nonsense"
// would otherwise refuse the document.
TEST(TimelineReader, KeysAreSortedStablyAndExposureIsNotClamped) {
  const Timeline t = readTimeline(timelineDocument(
      R"("channels": {"exposure": [{"time": 2, "value": 16.00009}, {"time": 1, "value": -3, "easeOut": true}],)"
      R"( "Exposure": [{"interp": "nonsense"}]},)"
      R"( "camera": [{"time": 2, "name": "b", "view": {}}, {"time": 1, "name": "a", "view": {}}])"));
  // Index 20 is the exposure channel, the same number the host animation tests expect for it.
  const KeyTrack& exposure = t.channels[20];
  ASSERT_EQ(exposure.size(), 2u);
  EXPECT_EQ(exposure[0].time, 1.0);
  EXPECT_TRUE(exposure[0].easeOut);
  // The tolerance decides only whether a value is accepted. Nothing pulls it back to 16
  // afterwards, unlike exposure samples in a host animation, which are clamped.
  EXPECT_EQ(exposure[1].value, 16.00009f) << "inside the tolerance the value stays as it is";
  ASSERT_EQ(t.cameraKeys.size(), 2u);
  EXPECT_EQ(t.cameraKeys[0].name, "a");
  EXPECT_EQ(t.cameraKeys[1].name, "b");
}

TEST(TimelineReader, EditorAndPlaybackTexts) {
  // A width of 1920.9 loses its fraction and is not rounded up to 1921. The height of 16 is
  // accepted, while a width of 15 is refused in the message table.
  const Timeline t = readTimeline(timelineDocument(
      R"("editor": {"timeDisplay": "Frames", "snap": "none"}, "playback": {"width": 1920.9, "height": 16})"));
  // The texts are matched with case: "Frames" gives 1, where "frames" below gives 0. Neither
  // spelling is refused, so these two settings cannot keep a document from opening.
  EXPECT_EQ(t.editor.timeDisplay, 1);
  EXPECT_EQ(t.editor.snap, 1);
  EXPECT_EQ(t.playback.width, 1920u);
  EXPECT_EQ(t.playback.height, 16u);
  const Timeline frames = readTimeline(timelineDocument(R"("editor": {"timeDisplay": "frames", "snap": "off"})"));
  EXPECT_EQ(frames.editor.timeDisplay, 0);
  EXPECT_EQ(frames.editor.snap, 0);
}

TEST(TimelineReader, PathFieldOfViewIsClampedAndExplicitViewsKeepGivenOrbitValues) {
  const Timeline t = readTimeline(timelineDocument(
      R"("shots": [{"view": {"eye": [1, 2, 3], "forward": [1, 0, 0], "up": [0, 0, 1], "azimuth": 0.25},)"
      R"( "path": {"frames": [0, 0, 0, 0, 1, 0, 0, 0, 1, -50, 0, 0, 0, 0, 1, 0, 0, 0, 1, 170]}}])"));
  ASSERT_EQ(t.shots.size(), 1u);
  // The two ends of the range are treated differently. A field of view of -50 is raised to 1, and
  // 170 is kept as the largest value, but 171 is refused in the message table instead of being
  // lowered.
  EXPECT_EQ(t.shots[0].path[0].fieldOfView, 1.0f);
  EXPECT_EQ(t.shots[0].path[1].fieldOfView, 170.0f);
  const ShotView& view = t.shots[0].view;
  EXPECT_TRUE(view.explicitVectors);
  EXPECT_EQ(view.azimuth, 0.25f) << "with an azimuth key the orbit fields are not derived";
  EXPECT_EQ(view.distance, 10.0f);
  // Deriving the focus would give (11, 2, 3), ten units along x from the eye. The default stays
  // because one given orbit value, here the azimuth, turns the derivation off for all of these
  // fields.
  EXPECT_EQ(view.focus, ShotView{}.focus);
}

// Shots written before their own timing existed: paths cut, the last shot's duration becomes its hold.
TEST(TimelineReader, EarlierTiming) {
  // Twenty numbers make two frames, the shortest path the reader accepts, with the eye moving from
  // x = 0 to x = 1.
  const std::string path = R"("path": {"frames": [0, 0, 0, 0, 1, 0, 0, 0, 1, 45, 1, 0, 0, 0, 1, 0, 0, 0, 1, 45]})";
  // The lists run parallel to the shots: entry i holds the expected hold, duration and cut of shot
  // i.
  struct Case {
    std::string members;
    std::vector<double> holds;
    std::vector<double> durations;
    std::vector<bool> cuts;
  };
  // In the first case the last shot's duration of 5 becomes its hold, and its duration falls back
  // to 3. The second shows that a hold of 4 written without the timing version is ignored, and
  // that a path shot gets neither hold nor duration. In the third, autoTransition false turns all
  // shots but the last into cuts. Timing 1.5 still counts as earlier, so the last shot there holds
  // for the default 3. With timing 2 the values 4, 2 and 5 stay as written.
  const std::vector<Case> cases = {
      {R"("shots": [{"duration": 2, "view": {}}, {"duration": 5, "view": {}}])", {0, 5}, {2, 3}, {false, false}},
      {R"("shots": [{"duration": 2, "hold": 4, "cut": true, "view": {}}, {"view": {}, )" + path + "}]",
       {0, 0},
       {2, 0},
       {true, true}},
      {R"("shotSettings": {"autoTransition": false}, "shots": [{"view": {}}, {"view": {}}, {"view": {}}])",
       {0, 0, 3},
       {3, 3, 3},
       {true, true, false}},
      {R"("shotTiming": 1.5, "shots": [{"view": {}}, {"view": {}}])", {0, 3}, {3, 3}, {false, false}},
      {R"("shotTiming": 2, "shots": [{"duration": 2, "hold": 4, "view": {}}, {"duration": 5, "view": {}}])",
       {4, 0},
       {2, 5},
       {false, false}},
  };
  for (const Case& c : cases) {
    const Timeline t = readTimeline(timelineDocument(c.members));
    // The test stops here when the counts differ, because the loop below uses the shot's index in
    // all three expected lists.
    ASSERT_EQ(t.shots.size(), c.holds.size()) << c.members;
    for (std::size_t i = 0; i < t.shots.size(); ++i) {
      EXPECT_EQ(t.shots[i].hold, c.holds[i]) << c.members << " shot " << i;
      EXPECT_EQ(t.shots[i].duration, c.durations[i]) << c.members << " shot " << i;
      EXPECT_EQ(t.shots[i].cut, c.cuts[i]) << c.members << " shot " << i;
    }
  }
}

}  // namespace

}  // namespace timeline_reader_test
