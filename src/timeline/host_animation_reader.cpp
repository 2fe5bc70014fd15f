/*
 * Turns a parsed JSON document into a HostAnimation, or throws std::runtime_error at a rule it
 * breaks. readHostAnimation reads the frame range first, because each track's start and length are
 * checked against it. The samples of every track it keeps then pass through readHostSamples, which
 * expands repeat markers, drops trailing duplicates and charges one SampleBudget shared by the
 * whole document. Sorting, the search for duplicate tracks and the check of the active camera come
 * last, when all tracks are in place.
 */
#include "timeline/host_animation_reader.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "timeline/anim_channels.h"
#include "timeline/anim_number.h"
#include "timeline/vector3d.h"
#include "platform/text.h"

using platform::Json;

namespace {
namespace host_animation_reader_local {

// Being noreturn, it can end a function that must return a value, as in parseOutOfRangeMode.
[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// Infinity passes as whole and NaN does not, so callers also test finiteness or a range before
// they cast.
bool isWhole(double value) { return std::floor(value) == value; }

// A repeat marker expands a few bytes of text into up to 100000 samples, so what the tracks keep is
// bounded as a whole: more than this many bytes of samples (16 times the largest project file) is
// refused.
constexpr std::size_t kMaxSampleBytes = std::size_t{512} << 20;

// Totals over all tracks of one document: used_ is the bytes of finished tracks, built_ the number
// of samples built. A growing track calls reserve before it allocates, and keep once when its
// final length is known.
class SampleBudget {
 public:
  // Room for `count` more samples of `size` bytes beside the samples kept so far.
  void reserve(std::size_t kept, std::size_t count, std::size_t size) const {
    // Dividing the remaining bytes avoids a product that could overflow: with nothing used, 4-byte
    // samples have room for 134217728. `kept` is the current track's length, not yet part of
    // used_; it passed this same check earlier, so the subtraction cannot wrap.
    if (count > (kMaxSampleBytes - used_) / size - kept) refuse("Host animation is too large");
  }
  void keep(std::size_t count, std::size_t size) { used_ += count * size; }
  void built(std::size_t count) { built_ += count; }
  std::uint64_t samplesBuilt() const { return built_; }

 private:
  std::size_t used_ = 0;
  std::uint64_t built_ = 0;
};

// Samples that equal the last one built, held back until a different sample follows them: the
// trailing ones are trimmed away, so a repeat that runs to the end of a track is counted, never built.
// Each run is one sample of the document and its count (the copies its repeats add included); all
// of them compare equal to the last sample built.
template <typename Sample>
class HeldBack {
 public:
  // Counts frames, not runs: one sample followed by a repeat of 5 is one run but 6 frames.
  std::size_t count() const { return count_; }
  bool empty() const { return runs_.empty(); }
  void add(const Sample& sample, std::size_t count) {
    // Stored as a run of its own although it equals the others: 0.0 and -0.0 compare equal but
    // differ, and each is built as the document gave it.
    runs_.emplace_back(sample, count);
    count_ += count;
  }
  // A repeat copies the last sample held back.
  void repeatLast(std::size_t count) {
    // There must be a run already; readHostSamples tests empty() first.
    runs_.back().second += count;
    count_ += count;
  }
  // Builds the held samples at the end of `samples`: a different sample follows them.
  void buildInto(std::vector<Sample>& samples) {
    // Runs are appended in document order, and the holder is then empty for the next stretch of
    // equal samples.
    for (const auto& [sample, count] : runs_) samples.insert(samples.end(), count, sample);
    runs_.clear();
    count_ = 0;
  }

 private:
  std::vector<std::pair<Sample, std::size_t>> runs_;
  std::size_t count_ = 0;
};

// The samples of a track with its trailing duplicates dropped (each equal to the one before it in
// every field), trimmed while reading: the work is what the track keeps plus what its text holds.
template <typename Sample, typename Reader>
std::vector<Sample> readHostSamples(const Json& array, std::int64_t capacity, Reader&& reader, SampleBudget& budget) {
  // For the text A, repeat 3, B, B with a capacity of 6: A is built, three copies of A are held, B
  // differs so the copies and B are built, and the last B is held and dropped. The track keeps A A
  // A A B, and 5 samples count as built.
  std::vector<Sample> samples;
  HeldBack<Sample> held;
  // A track starts no later than the animation ends, so the capacity is at least 1 and the cast
  // cannot meet a negative number.
  const auto room = static_cast<std::size_t>(capacity);
  for (const Json& element : platform::asArray(array)) {
    if (isRepeatMarker(element)) {
      const double n = platform::asNumber(element.begin().value());
      // A marker before the first sample has nothing to copy. The finite and range tests must
      // precede the cast below, which is undefined for a value that does not fit.
      if (samples.empty() || !std::isfinite(n) || n < 1.0 || !isWhole(n) || n > 100000.0) {
        refuse("Invalid host animation repeat");
      }
      const auto count = static_cast<std::size_t>(n);
      // Held samples count as frames too, so a repeat beyond the range is refused even if trimming
      // would have dropped it.
      if (samples.size() + held.count() + count > room) refuse("Host animation track is longer than its range");
      // With nothing held, the marker follows a built sample and copies that one; otherwise it
      // lengthens the last run.
      if (held.empty()) {
        held.add(samples.back(), count);
      } else {
        held.repeatLast(count);
      }
    } else {
      if (samples.size() + held.count() + 1 > room) refuse("Host animation track is longer than its range");
      Sample sample = reader(element);
      // Comparing with the last built sample is enough, because whatever is held equals it.
      if (!samples.empty() && sample == samples.back()) {
        held.add(sample, 1);
        continue;
      }
      // Comes before the allocation, so a track that is too large is refused without first asking
      // for the memory. The held samples are charged only here, when a different sample makes them
      // necessary.
      budget.reserve(samples.size(), held.count() + 1, sizeof(Sample));
      budget.built(held.count() + 1);
      // One allocation for the held samples and this one (growing as a vector grows).
      const std::size_t needed = samples.size() + held.count() + 1;
      // At least doubling keeps the copying proportional to the track's length: a full vector of 8
      // that needs 9 goes to 16. Reserving exactly what is needed would copy the whole track for
      // each new sample.
      if (needed > samples.capacity()) samples.reserve(std::max(needed, 2 * samples.capacity()));
      held.buildInto(samples);
      samples.push_back(std::move(sample));
    }
  }
  // The first element is either built or refused, so this means that the array was empty.
  if (samples.empty()) refuse("Host animation track has no samples");
  while (samples.size() > 1 && samples.back() == samples[samples.size() - 2]) samples.pop_back();
  // Gives back the spare capacity left by doubling, so a finished track takes about the memory it
  // is charged for.
  samples.shrink_to_fit();
  budget.keep(samples.size(), sizeof(Sample));
  return samples;
}

// Exactly `count` numbers, each finite with magnitude at most `bound`.
template <std::size_t N>
std::array<float, N> readHostNumbers(const Json& array, double bound, const char* what) {
  // The size must match exactly; surplus numbers are refused, not ignored.
  if (platform::arraySize(array) != N) refuse(std::string("Host animation ") + what + " has the wrong size");
  std::array<float, N> numbers{};
  for (std::size_t i = 0; i < N; ++i) {
    const double value = platform::numberAt(array, i);
    // Tested on the double, before the value is narrowed and rounded to float.
    if (!std::isfinite(value) || std::fabs(value) > bound) {
      refuse(std::string("Host animation ") + what + " is out of range");
    }
    numbers[i] = static_cast<float>(value);
  }
  return numbers;
}

HostCameraSample readHostCameraSample(const Json& element) {
  const Json& object = platform::asObject(element);
  HostCameraSample sample;
  sample.eye = readHostNumbers<3>(platform::getArray(object, "eye"), 1000000.0, "camera eye");
  sample.forward = readHostNumbers<3>(platform::getArray(object, "forward"), 1000000.0, "camera forward");
  sample.up = readHostNumbers<3>(platform::getArray(object, "up"), 1000000.0, "camera up");
  // Tests the vectors as stored, after rounding to float, so a component that became zero on the
  // way is judged as zero.
  if (!forwardUpUsable(toVec3d(sample.forward), toVec3d(sample.up))) {
    refuse("Host camera forward/up must be non-zero and not parallel");
  }
  // Both lens values may be left out: the field of view is then 45 degrees and the focus distance
  // 0, which stands for not given.
  sample.fieldOfView = static_cast<float>(readAnimNumber(object, "fieldOfView", 45.0, 1.0, 170.0));
  sample.focusDistance = static_cast<float>(readAnimNumber(object, "focusDistance", 0.0, 0.0, 1000000.0));
  return sample;
}

HostInstanceSample readHostInstanceSample(const Json& element) {
  // A matrix sample is a bare array of 12 numbers, not an object like the camera and light
  // samples.
  return readHostNumbers<12>(platform::asArray(element), 100000000.0, "matrix");
}

HostLightRecord readHostLightRecord(const Json& object) {
  // With a fallback the field is optional; nullopt selects the getNumber form that has no default
  // to return. Only diffuse, specular and padding have a fallback.
  auto scalar = [&](std::string_view key, std::optional<double> fallback) {
    const double value = fallback ? platform::getNumber(object, key, *fallback) : platform::getNumber(object, key);
    // The limit lies far inside the range of float, so the cast cannot overflow.
    if (!std::isfinite(value) || std::fabs(value) > 1e16) refuse("Host light record value is out of range");
    return static_cast<float>(value);
  };
  auto vector = [&](std::string_view key) {
    return readHostNumbers<3>(platform::getArray(object, key), 100000000.0, "light record vector");
  };
  HostLightRecord record;
  record.position = vector("position");
  record.type = scalar("type", std::nullopt);
  record.color = vector("color");
  record.radiance = scalar("radiance", std::nullopt);
  record.axisU = vector("axisU");
  record.radius = scalar("radius", std::nullopt);
  record.axisV = vector("axisV");
  record.area = scalar("area", std::nullopt);
  record.normal = vector("normal");
  record.flags = scalar("flags", std::nullopt);
  record.directional = scalar("directional", std::nullopt);
  record.diffuse = scalar("diffuse", 1.0);
  record.specular = scalar("specular", 1.0);
  record.padding = scalar("padding", 0.0);
  // Type and flags are numbers in the record but stand for whole values, so 2.5 is refused
  // although it passed the scalar limit.
  if (!isWhole(record.type) || record.type < 0.0f || record.type > 4.0f) refuse("Host light record type must be 0..4");
  if (!isWhole(record.flags) || record.flags < 0.0f || record.flags > 63.0f) {
    refuse("Host light record flags must be 0..63");
  }
  return record;
}

HostLightSample readHostLightSample(const Json& element) {
  const Json& object = platform::asObject(element);
  HostLightSample sample;
  // The bit in `given` tells a value the host sent from a default: a sample with just enabled and
  // color gets 1 | 2 = 3, and its intensityScale of 1 does not count as given.
  if (platform::hasKey(object, "enabled")) {
    sample.enabled = platform::getBool(object, "enabled");
    sample.given |= kHostLightEnabled;
  }
  if (platform::hasKey(object, "color")) {
    sample.color = readHostNumbers<3>(platform::getArray(object, "color"), 1000000.0, "light colour");
    // readHostNumbers limits only the magnitude, so the sign needs its own test.
    for (float c : sample.color) {
      if (c < 0.0f) refuse("Host light colour must not be negative");
    }
    sample.given |= kHostLightColor;
  }
  if (platform::hasKey(object, "intensityScale")) {
    sample.intensityScale = static_cast<float>(readAnimNumber(object, "intensityScale", 1.0, 0.0, 1000000.0));
    sample.given |= kHostLightIntensity;
  }
  if (platform::hasKey(object, "record")) {
    sample.record = readHostLightRecord(platform::getObject(object, "record"));
    sample.given |= kHostLightRecord;
  }
  // Keeps the rule that `given` is never 0: an empty object, or one with only unknown keys, is
  // refused.
  if (sample.given == 0) refuse("Host light sample carries no value");
  return sample;
}

// The start frame of a track: a whole frame of the animation's range, by default its start.
std::int64_t readTrackStart(const Json& track, const HostAnimation& animation) {
  // Frames stay within about a million either way, so a double holds them exactly.
  const auto first = static_cast<double>(animation.start);
  const double start = readAnimNumber(track, "start", first, first, static_cast<double>(animation.end));
  // Also refuses a start that got past the end only through readAnimNumber's tolerance, such as
  // end + 0.00005.
  if (!isWhole(start)) refuse("Host animation track start must be a whole frame");
  return static_cast<std::int64_t>(start);
}

// Frames from a track's start to the animation's end.
std::int64_t trackCapacity(const HostAnimation& animation, std::int64_t start) { return animation.end - start + 1; }

// A track's start, its samples (required) and its out-of-range modes, in that order.
template <typename Sample, typename Track, typename Reader>
void readTrackFrames(const Json& object, const HostAnimation& animation, Track& track, Reader&& reader,
                     SampleBudget& budget) {
  // The start has to be known first, since it decides how many samples fit: in a range of 10..19,
  // a track that starts at 15 may hold 5.
  track.start = readTrackStart(object, animation);
  track.samples = readHostSamples<Sample>(platform::getArray(object, "samples"), trackCapacity(animation, track.start),
                                          reader, budget);
  // A track without "ort" gets inherit at both ends, whereas the animation itself falls back to
  // hold.
  track.outOfRange = readOutOfRange(object, "ort", OutOfRangeMode::inherit);
}

template <typename Track, typename Less, typename Same>
void sortUnique(std::vector<Track>& tracks, Less less, Same same, const char* kind) {
  // Sorting puts equal keys side by side, so one pass over neighbours finds the duplicates. `less`
  // and `same` must therefore use the same key. The tracks stay in this order.
  std::sort(tracks.begin(), tracks.end(), less);
  for (std::size_t i = 1; i < tracks.size(); ++i) {
    if (same(tracks[i - 1], tracks[i])) refuse(std::string("Duplicate host animation ") + kind + " track");
  }
}

}  // namespace host_animation_reader_local
}  // namespace

// The limit counts UTF-16 units, not the bytes of the string: an accented letter of 2 bytes is one
// unit, a character outside the basic plane two. A missing key gives an empty text, which callers
// must refuse if they need one.
std::string readHostText(const Json& object, std::string_view key, std::size_t maxUnits) {
  std::string text = platform::getString(object, key, "");
  if (platform::utf16Length(text) > maxUnits) host_animation_reader_local::refuse("Host animation text field is too long");
  return text;
}

const Json& readHostTrackArray(const Json& object, std::string_view key, std::size_t maxCount) {
  // Static because a reference to it is returned. Otherwise the reference points into the
  // document, which must outlive the caller's loop.
  static const Json kNoTracks = platform::jsonArray();
  const Json* array = platform::findArray(object, key);
  if (array == nullptr) return kNoTracks;
  if (array->size() > maxCount) host_animation_reader_local::refuse("Too many host animation tracks");
  return *array;
}

// The match is exact and case-sensitive, and other text is an error, not a fallback to inherit.
OutOfRangeMode parseOutOfRangeMode(std::string_view text) {
  if (text == "hold") return OutOfRangeMode::hold;
  if (text == "loop") return OutOfRangeMode::loop;
  if (text == "pingpong") return OutOfRangeMode::pingpong;
  if (text == "inherit") return OutOfRangeMode::inherit;
  host_animation_reader_local::refuse("Unknown host animation out-of-range mode");
}

OutOfRange readOutOfRange(const Json& object, std::string_view key, OutOfRangeMode fallback) {
  if (!platform::hasKey(object, key)) return {fallback, fallback};
  const Json& modes = platform::getArray(object, key);
  if (platform::arraySize(modes) != 2) host_animation_reader_local::refuse("Host animation out-of-range needs [before, after]");
  // The order is before, then after: ["loop", "hold"] loops ahead of the first frame and holds
  // past the last.
  return {parseOutOfRangeMode(platform::stringAt(modes, 0)), parseOutOfRangeMode(platform::stringAt(modes, 1))};
}

bool isRepeatMarker(const Json& value) {
  // The size test comes first so that begin() has an entry to look at. An object with "repeat" and
  // another key is read as an ordinary sample; the count itself is checked in readHostSamples.
  return value.is_object() && value.size() == 1 && value.begin().key() == "repeat";
}

void checkHostTrackNames(HostAnimation& animation) {
  // UTF-16 order can differ from byte order for characters outside the basic plane, so code that
  // searches the cameras by source must compare in the same way.
  host_animation_reader_local::sortUnique(
      animation.cameras,
      [](const HostCameraTrack& a, const HostCameraTrack& b) { return platform::utf16Compare(a.source, b.source) < 0; },
      [](const HostCameraTrack& a, const HostCameraTrack& b) { return a.source == b.source; }, "camera");
  host_animation_reader_local::sortUnique(
      animation.instances, [](const HostInstanceTrack& a, const HostInstanceTrack& b) { return a.instance < b.instance; },
      [](const HostInstanceTrack& a, const HostInstanceTrack& b) { return a.instance == b.instance; }, "instance");
  // Only the id identifies a light; two lights may share a source.
  host_animation_reader_local::sortUnique(
      animation.lights, [](const HostLightTrack& a, const HostLightTrack& b) { return a.id < b.id; },
      [](const HostLightTrack& a, const HostLightTrack& b) { return a.id == b.id; }, "light");
  host_animation_reader_local::sortUnique(
      animation.environment,
      [](const HostEnvironmentTrack& a, const HostEnvironmentTrack& b) { return a.channel < b.channel; },
      [](const HostEnvironmentTrack& a, const HostEnvironmentTrack& b) { return a.channel == b.channel; },
      "environment");
}

HostAnimationRead readHostAnimation(const Json& object) {
  const std::string format = platform::getString(object, "format", "");
  const double version = platform::getNumber(object, "version", 0.0);
  // A missing version reads as 0 and is refused like a wrong one.
  if (format != "K3HostAnimation" || version != 1.0) host_animation_reader_local::refuse("Unsupported host animation format");

  HostAnimationRead read;
  HostAnimation& animation = read.animation;
  animation.source = readHostText(object, "source", 64);
  animation.fps = readAnimNumber(object, "fps", 30.0, 1.0, 240.0);
  const double start = readAnimNumber(object, "start", 0.0, -1000000.0, 1000000.0);
  const double end = readAnimNumber(object, "end", 0.0, -1000000.0, 1000000.0);
  // The length limit allows 100000 frames: 0..99999 passes and 0..100000 does not. It also bounds
  // the capacity of each track.
  if (!host_animation_reader_local::isWhole(start) || !host_animation_reader_local::isWhole(end) || start > end || end - start >= 100000.0) {
    host_animation_reader_local::refuse("Invalid host animation frame range");
  }
  animation.start = static_cast<std::int64_t>(start);
  animation.end = static_cast<std::int64_t>(end);
  animation.activeCamera = readHostText(object, "activeCamera", 1024);
  animation.outOfRange = readOutOfRange(object, "outOfRange", OutOfRangeMode::hold);
  animation.onDemand = platform::getBool(object, "onDemand", false);
  animation.proxyFrames = platform::getBool(object, "proxyFrames", false);
  read.id = readHostText(object, "id", 128);
  const double parts = readAnimNumber(object, "parts", 1.0, 1.0, 4096.0);
  const double part = readAnimNumber(object, "part", 0.0, 0.0, 4095.0);
  // Parts are numbered from 0, so with 3 parts the last one is 2.
  if (!host_animation_reader_local::isWhole(parts) || !host_animation_reader_local::isWhole(part) || part >= parts) host_animation_reader_local::refuse("Invalid host animation part");
  read.parts = static_cast<std::int32_t>(parts);
  read.part = static_cast<std::int32_t>(part);
  if (read.parts >= 2 && read.id.empty()) host_animation_reader_local::refuse("A split host animation needs a transfer id");

  // One budget for all four kinds of track, so that many moderate tracks cannot together exceed
  // the limit.
  host_animation_reader_local::SampleBudget budget;
  for (const Json& element : readHostTrackArray(object, "cameras", 256)) {
    const Json& trackObject = platform::asObject(element);
    HostCameraTrack track;
    track.source = readHostText(trackObject, "source", 1024);
    track.name = readHostText(trackObject, "name", 128);
    // Tested before the samples are read, so a track without a source costs no expansion.
    if (track.source.empty()) host_animation_reader_local::refuse("Host camera track needs a source");
    host_animation_reader_local::readTrackFrames<HostCameraSample>(trackObject, animation, track, host_animation_reader_local::readHostCameraSample, budget);
    animation.cameras.push_back(std::move(track));
  }
  for (const Json& element : readHostTrackArray(object, "instances", 65536)) {
    const Json& trackObject = platform::asObject(element);
    HostInstanceTrack track;
    const double instance = platform::getNumber(trackObject, "instance");
    // The bound is the largest 32-bit unsigned value, which a double holds exactly. With these
    // tests passed, the cast below changes nothing.
    if (!std::isfinite(instance) || instance < 0.0 || instance > 4294967295.0 || !host_animation_reader_local::isWhole(instance)) {
      host_animation_reader_local::refuse("Invalid host animation instance");
    }
    track.instance = static_cast<std::uint64_t>(instance);
    host_animation_reader_local::readTrackFrames<HostInstanceSample>(trackObject, animation, track, host_animation_reader_local::readHostInstanceSample, budget);
    animation.instances.push_back(std::move(track));
  }
  for (const Json& element : readHostTrackArray(object, "lights", 4096)) {
    const Json& trackObject = platform::asObject(element);
    HostLightTrack track;
    const double id = platform::getNumber(trackObject, "id");
    if (!std::isfinite(id) || id < 0.0 || id > 1048575.0 || !host_animation_reader_local::isWhole(id)) host_animation_reader_local::refuse("Invalid host animation light id");
    track.id = static_cast<std::uint64_t>(id);
    track.source = readHostText(trackObject, "source", 1024);
    host_animation_reader_local::readTrackFrames<HostLightSample>(trackObject, animation, track, host_animation_reader_local::readHostLightSample, budget);
    animation.lights.push_back(std::move(track));
  }
  for (const Json& element : readHostTrackArray(object, "environment", 256)) {
    const Json& trackObject = platform::asObject(element);
    const std::optional<std::uint8_t> row = findAnimChannel(platform::getString(trackObject, "channel", ""));
    // A skipped track is not read further, so its start and samples go unchecked, yet it still
    // counts towards the limit of 256.
    if (!row || *row >= 68) continue;  // unknown channels, and the sun's day and hour, are not host values
    const AnimChannel& channel = animChannelAt(*row);
    HostEnvironmentTrack track;
    track.channel = *row;
    // Same steps as readTrackFrames, except that the modes are read before the samples.
    track.start = host_animation_reader_local::readTrackStart(trackObject, animation);
    track.outOfRange = readOutOfRange(trackObject, "ort", OutOfRangeMode::inherit);
    auto readValue = [&channel](const Json& value) {
      const double number = platform::asNumber(value);
      if (!std::isfinite(number)) host_animation_reader_local::refuse("Host animation channel value is not finite");
      // Out-of-range values are clamped here, not refused: an exposure of 20 becomes 16. Clamping
      // comes before the comparison of samples, so 17 followed by 20 counts as a duplicate.
      return static_cast<float>(std::clamp(number, static_cast<double>(channel.min), static_cast<double>(channel.max)));
    };
    track.samples = host_animation_reader_local::readHostSamples<float>(platform::getArray(trackObject, "samples"),
                                           host_animation_reader_local::trackCapacity(animation, track.start), readValue, budget);
    animation.environment.push_back(std::move(track));
  }
  // Taken after the last track; copies trimmed from the ends of tracks are not in it.
  read.samplesBuilt = budget.samplesBuilt();
  checkHostTrackNames(animation);
  // In a split animation the active camera's track may arrive in another part, so only an
  // animation of one part can be checked here.
  if (!animation.activeCamera.empty() && read.parts == 1) {
    const bool found = std::any_of(animation.cameras.begin(), animation.cameras.end(),
                                   [&](const HostCameraTrack& track) { return track.source == animation.activeCamera; });
    if (!found) host_animation_reader_local::refuse("Host animation active camera has no track");
  }
  return read;
}
