/*
 * Checks how readHostAnimation turns a host animation's JSON into tracks: repeat markers expand,
 * equal samples at a track's end are dropped, tracks are sorted, left-out members get defaults and
 * the total kept is bounded. Tests write JSON members as text, and readHost completes them to an
 * object, parses it and reads it. Accepted input is judged by the fields of the returned
 * HostAnimationRead, whose samplesBuilt also shows how much work the read did. Refused input is
 * judged by its message or by the type of the exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "timeline/host_animation_reader.h"
#include "support/timeline_document.h"

namespace host_animation_reader_test {

namespace {

using testsupport::hostObject;

// Wraps the members with hostObject, so a test spells out just the part it is about. Exceptions
// from parsing and reading pass through to the caller.
HostAnimationRead readHost(const std::string& members) {
  return readHostAnimation(platform::parseJsonObject(hostObject(members)));
}

// Turns the outcome into text, so that acceptance and a given message can be compared in the same
// way. A platform::JsonError is not a std::runtime_error, so it escapes from here and fails the
// calling test.
std::string refusal(const std::string& members) {
  try {
    (void)readHost(members);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

// Samples differ in the x of the eye alone, which lets a test recognise a sample by eye[0].
std::string cameraSample(int x) {
  return R"({"eye": [)" + std::to_string(x) + R"(, 0, 0], "forward": [0, 1, 0], "up": [0, 0, 1]})";
}

// An end of 99 leaves room for frames 0 to 99, so the short sample lists used here never run into
// the range limit.
std::string cameraTrack(const std::string& samples) {
  return R"("end": 99, "cameras": [{"source": "cam", "samples": [)" + samples + "]}]";
}

TEST(HostAnimationReader, RepeatsExpandAndTrailingDuplicatesAreTrimmed) {
  const std::string a = cameraSample(1);
  const std::string b = cameraSample(2);
  struct Case {
    std::string samples;
    std::vector<float> eyes;
  };
  // A marker adds copies of the sample before it: a, repeat 2, b gives 1, 1, 1, 2. Equal samples
  // go at the end of a track only, so a, b, a keeps its last a because it differs from b.
  for (const Case& c : std::vector<Case>{{a + "," + b + "," + b + "," + b, {1, 2}},
                                         {a + R"(, {"repeat": 3})", {1}},
                                         {a + "," + b + "," + a, {1, 2, 1}},
                                         {a + R"(, {"repeat": 2}, )" + b, {1, 1, 1, 2}},
                                         {b + "," + b, {2}}}) {
    const HostAnimationRead read = readHost(cameraTrack(c.samples));
    const std::vector<HostCameraSample>& samples = read.animation.cameras.at(0).samples;
    std::vector<float> eyes;
    for (const HostCameraSample& sample : samples) eyes.push_back(sample.eye[0]);
    EXPECT_EQ(eyes, c.eyes) << c.samples;
  }
  // A repeat marker is an object of one member; with another member it is read as a sample.
  EXPECT_EQ(refusal(cameraTrack(a + R"(, {"repeat": 2, "eye": [0, 0, 0], "forward": [0, 1, 0], "up": [0, 0, 1]})")),
            "accepted");
  // The second member makes this a sample instead of a marker, and a sample without eye, forward
  // and up fails in the JSON layer.
  EXPECT_THROW(readHost(cameraTrack(a + R"(, {"repeat": 2, "fieldOfView": 40})")), platform::JsonError);
  EXPECT_THROW(readHost(cameraTrack(a + R"(, {"repeat": "2"})")), platform::JsonError);
}

TEST(HostAnimationReader, TransferPartsAndTheActiveCamera) {
  // Parts count from zero, so part 1 is the second of two. Without these members a document is
  // part 0 of 1.
  const HostAnimationRead split = readHost(R"("parts": 2, "part": 1, "id": "t-1", "activeCamera": "none")");
  EXPECT_EQ(split.parts, 2);
  EXPECT_EQ(split.part, 1);
  EXPECT_EQ(split.id, "t-1");
  EXPECT_EQ(split.animation.activeCamera, "none") << "a part need not hold the active camera's track";
  const HostAnimationRead whole = readHost("");
  EXPECT_EQ(whole.parts, 1);
  EXPECT_EQ(whole.part, 0);
  EXPECT_EQ(whole.animation.outOfRange, (OutOfRange{OutOfRangeMode::hold, OutOfRangeMode::hold}));
}

TEST(HostAnimationReader, TracksAreSortedByTheirKeys) {
  // Tracks are given out of order on purpose. Sources sort by character code, "B" before "a"
  // before "b". Instance 4294967295 is the largest 32-bit value, and its single sample at start 5
  // just fits the end of 5. The sunDayOfYear track shows that samples of a channel the host may
  // not drive are not even looked at, since text in their place raises no error.
  const HostAnimationRead read = readHost(
      R"("end": 5, "outOfRange": ["pingpong", "inherit"],)"
      R"( "cameras": [{"source": "b", "samples": [)" + cameraSample(0) + R"(]}, {"source": "B", "samples": [)" +
      cameraSample(0) + R"(]}, {"source": "a", "samples": [)" + cameraSample(0) + R"(], "ort": ["loop", "hold"]}],)"
      R"( "instances": [{"instance": 9, "samples": [[1,2,3,4,5,6,7,8,9,10,11,12]]}, {"instance": 4294967295,)"
      R"( "start": 5, "samples": [[0,0,0,0,0,0,0,0,0,0,0,0]]}, {"instance": 0, "samples": [[0,0,0,0,0,0,0,0,0,0,0,0]]}],)"
      R"( "lights": [{"id": 1048575, "samples": [{"enabled": false}]}, {"id": 2, "samples": [{"intensityScale": 3}]}],)"
      R"( "environment": [{"channel": "temperature", "samples": [100000]}, {"channel": "exposure", "samples": [20, -20]},)"
      R"( {"channel": "sunDayOfYear", "samples": "not read"}, {"channel": "nothing"}])");
  const HostAnimation& h = read.animation;
  EXPECT_EQ(h.outOfRange, (OutOfRange{OutOfRangeMode::pingpong, OutOfRangeMode::inherit}));
  ASSERT_EQ(h.cameras.size(), 3u);
  EXPECT_EQ(h.cameras[0].source, "B");
  EXPECT_EQ(h.cameras[1].source, "a");
  EXPECT_EQ(h.cameras[1].outOfRange, (OutOfRange{OutOfRangeMode::loop, OutOfRangeMode::hold}));
  EXPECT_EQ(h.cameras[2].outOfRange, OutOfRange{}) << "tracks inherit by default";
  ASSERT_EQ(h.instances.size(), 3u);
  EXPECT_EQ(h.instances[0].instance, 0u);
  EXPECT_EQ(h.instances[1].samples[0][11], 12.0f);
  EXPECT_EQ(h.instances[2].instance, 4294967295u);
  EXPECT_EQ(h.instances[2].start, 5);
  ASSERT_EQ(h.lights.size(), 2u);
  EXPECT_EQ(h.lights[0].id, 2u);
  // The given bits record which members the document held, so a value that was sent can be told
  // from a default.
  EXPECT_EQ(h.lights[0].samples[0].given, kHostLightIntensity);
  EXPECT_EQ(h.lights[1].samples[0].given, kHostLightEnabled);
  EXPECT_FALSE(h.lights[1].samples[0].enabled);
  ASSERT_EQ(h.environment.size(), 2u);
  // Environment tracks ascend by channel index, temperature at 6 before exposure at 20.
  EXPECT_EQ(h.environment[0].channel, 6);
  EXPECT_EQ(h.environment[0].samples, std::vector<float>{9000.0f}) << "clamped to the row";
  EXPECT_EQ(h.environment[1].channel, 20);
  EXPECT_EQ(h.environment[1].samples, (std::vector<float>{16.0f, -16.0f}));
}

TEST(HostAnimationReader, LightSamplesAndRecords) {
  // The sample leaves out enabled and intensityScale, which then read as true and 1 without
  // setting their given bits.
  const HostAnimationRead read = readHost(
      R"("lights": [{"id": 1, "samples": [{"color": [0, 0.5, 1], "record": {"position": [1, 2, 3], "type": 4,)"
      R"( "color": [1, 1, 1], "radiance": 5, "axisU": [1, 0, 0], "radius": 0.5, "axisV": [0, 1, 0], "area": 2,)"
      R"( "normal": [0, 0, 1], "flags": 63, "directional": 1, "specular": 0.5}}]}])");
  const HostLightSample& sample = read.animation.lights.at(0).samples.at(0);
  EXPECT_EQ(sample.given, kHostLightColor | kHostLightRecord);
  EXPECT_TRUE(sample.enabled);
  EXPECT_EQ(sample.intensityScale, 1.0f);
  EXPECT_EQ(sample.color, (std::array<float, 3>{0.0f, 0.5f, 1.0f}));
  EXPECT_EQ(sample.record.position, (std::array<float, 3>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(sample.record.type, 4.0f);
  EXPECT_EQ(sample.record.flags, 63.0f);
  EXPECT_EQ(sample.record.diffuse, 1.0f) << "diffuse defaults to 1";
  EXPECT_EQ(sample.record.specular, 0.5f);
  EXPECT_EQ(sample.record.padding, 0.0f);
  EXPECT_THROW(readHost(R"("lights": [{"id": 1, "samples": [{"record": {"type": 1}}]}])"), platform::JsonError)
      << "the record's keys are required";
}

// Repeat markers make a short text stand for many samples; what the tracks keep is bounded.
TEST(HostAnimationReader, RepeatsCannotExhaustMemory) {
  const std::string zero = "[0,0,0,0,0,0,0,0,0,0,0,0]";
  const std::string one = "[1,0,0,0,0,0,0,0,0,0,0,0]";
  std::string tracks;
  // Each track expands to 1 + 99998 + 1 = 100000 samples, exactly the frames 0 to 99999. No track
  // is too long by itself, so the refusal must come from the total of 120 tracks, 12 million
  // samples. The differing last sample keeps trimming from removing the repeats.
  for (int i = 0; i < 120; ++i) {
    if (i > 0) tracks += ",";
    tracks += R"({"instance": )" + std::to_string(i) + R"(, "samples": [)" + zero + R"(, {"repeat": 99998}, )" + one + "]}";
  }
  EXPECT_EQ(refusal(R"("end": 99999, "instances": [)" + tracks + "]"), "Host animation is too large");
  // Trailing repeats are trimmed away and do not count.
  std::string trimmed;
  // These tracks also stand for 100000 samples each, but end in repeats and so shrink to one
  // sample, 120 in all.
  for (int i = 0; i < 120; ++i) {
    if (i > 0) trimmed += ",";
    trimmed += R"({"instance": )" + std::to_string(i) + R"(, "samples": [)" + zero + R"(, {"repeat": 99999}]})";
  }
  EXPECT_EQ(refusal(R"("end": 99999, "instances": [)" + trimmed + "]"), "accepted");
}

// The work of a read is what it keeps plus what its text holds: samples that trimming drops again
// (repeats and equal samples at the end of a track) are counted, not built.
TEST(HostAnimationReader, TrailingRepeatsAreCountedNotBuilt) {
  const std::string a = "[1,0,0,0,0,1,0,0,0,0,1,0]";
  const std::string b = "[2,0,0,0,0,1,0,0,0,0,1,0]";
  auto track = [](const std::string& samples) {
    return R"("end": 99999, "instances": [{"instance": 1, "samples": [)" + samples + "]}]";
  };
  struct Case {
    std::string members;
    std::size_t kept;
    std::uint64_t built;
  };
  const platform::Json fourKilobytes =
      platform::getObject(platform::parseJsonObject(testsupport::repeatToTheEndDocument(65)), "host");
  // The second row stands for 1 + 50000 + 1 + 49998 = 100000 equal samples, of which one is built.
  // In the fourth, b ends the run of four a samples, so those are kept with one b, and the 99995
  // repeats of b are dropped. The last row must build everything, because b comes after the
  // repeats.
  for (const Case& c : std::vector<Case>{
           {track(a + R"(, {"repeat": 99999})"), 1, 1},
           {track(a + R"(, {"repeat": 50000}, )" + a + R"(, {"repeat": 49998})"), 1, 1},
           {track(a + R"(, {"repeat": 3}, )" + b), 5, 5},
           {track(a + R"(, {"repeat": 2}, )" + a + "," + b + R"(, {"repeat": 99995})"), 5, 5},
           {track(a + R"(, {"repeat": 99998}, )" + b), 100000, 100000},
       }) {
    const HostAnimationRead read = readHost(c.members);
    EXPECT_EQ(read.animation.instances.at(0).samples.size(), c.kept) << c.members;
    EXPECT_EQ(read.samplesBuilt, c.built) << c.members;
  }
  // 65 tracks of one sample repeated to frame 99999 each (4.7 KB of text) build one sample a track.
  const HostAnimationRead read = readHostAnimation(fourKilobytes);
  ASSERT_EQ(read.animation.instances.size(), 65u);
  for (const HostInstanceTrack& t : read.animation.instances) EXPECT_EQ(t.samples.size(), 1u);
  EXPECT_EQ(read.samplesBuilt, 65u);
}

// A sample equal to the one before it by value but not bit for bit (a negative zero) is kept as the
// document gives it when a different sample follows, and dropped at the end like any duplicate.
TEST(HostAnimationReader, EqualSamplesThatStayKeepTheirOwnBits) {
  // The marker copies the positive zero before it, so exposure reads 0, 0, -0, 1. The closing 1
  // keeps the zeros from being trimmed, and the sign bits show which sample each came from.
  const HostAnimationRead read = readHost(R"("end": 9, "environment": [)"
                                          R"({"channel": "exposure", "samples": [0, {"repeat": 1}, -0.0, 1]},)"
                                          R"( {"channel": "contrast", "samples": [1, 0, -0.0]}])");
  const std::vector<float>& exposure = read.animation.environment.at(0).samples;
  ASSERT_EQ(exposure.size(), 4u);
  EXPECT_FALSE(std::signbit(exposure[1]));
  EXPECT_TRUE(std::signbit(exposure[2]));
  EXPECT_EQ(exposure[3], 1.0f);
  // Zero and negative zero compare equal, so this checks that the third sample is gone, not which
  // sign the remaining zero has.
  EXPECT_EQ(read.animation.environment.at(1).samples, (std::vector<float>{1.0f, 0.0f}));
}

}  // namespace

}  // namespace host_animation_reader_test
