#pragma once

// An animation recorded frame by frame by a 3-D host application: camera, instance, light and
// environment tracks over a frame range. Sample i of a track belongs to frame start + i.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// What a track (or the animation) shows outside its frames.
enum class OutOfRangeMode : std::uint8_t { inherit = 0, hold = 1, loop = 2, pingpong = 3 };

struct OutOfRange {
  OutOfRangeMode before = OutOfRangeMode::inherit;  // frames before the first sample
  OutOfRangeMode after = OutOfRangeMode::inherit;   // frames after the last

  friend bool operator==(const OutOfRange&, const OutOfRange&) = default;
};

struct HostCameraSample {
  std::array<float, 3> eye{};
  std::array<float, 3> forward{};
  std::array<float, 3> up{};
  float fieldOfView = 45.0f;  // degrees, 1..170
  float focusDistance = 0.0f;  // 0..1000000, 0 when not given

  friend bool operator==(const HostCameraSample&, const HostCameraSample&) = default;
};

// The instance's transform matrix, its numbers in document order.
using HostInstanceSample = std::array<float, 12>;

// A light as the host records it, 24 numbers.
struct HostLightRecord {
  std::array<float, 3> position{};
  float type = 0.0f;  // whole, 0..4
  std::array<float, 3> color{};
  float radiance = 0.0f;
  std::array<float, 3> axisU{};
  float radius = 0.0f;
  std::array<float, 3> axisV{};
  float area = 0.0f;
  std::array<float, 3> normal{};
  float flags = 0.0f;  // whole, 0..63
  float directional = 0.0f;
  float diffuse = 0.0f;
  float specular = 0.0f;
  float padding = 0.0f;

  friend bool operator==(const HostLightRecord&, const HostLightRecord&) = default;
};

// Bits of HostLightSample::given: the parts the host gave.
inline constexpr std::uint8_t kHostLightEnabled = 1;
inline constexpr std::uint8_t kHostLightColor = 2;
inline constexpr std::uint8_t kHostLightIntensity = 4;
inline constexpr std::uint8_t kHostLightRecord = 8;

struct HostLightSample {
  std::uint8_t given = 0;  // never 0
  bool enabled = true;
  std::array<float, 3> color{1.0f, 1.0f, 1.0f};
  float intensityScale = 1.0f;
  HostLightRecord record;

  friend bool operator==(const HostLightSample&, const HostLightSample&) = default;
};

struct HostCameraTrack {
  std::string source;  // 1..1024 UTF-16 units
  std::string name;    // at most 128 units
  std::int64_t start = 0;
  std::vector<HostCameraSample> samples;
  OutOfRange outOfRange;
};

struct HostInstanceTrack {
  std::uint64_t instance = 0;  // 0..4294967295
  std::int64_t start = 0;
  std::vector<HostInstanceSample> samples;
  OutOfRange outOfRange;
};

struct HostLightTrack {
  std::uint64_t id = 0;  // 0..1048575
  std::string source;    // at most 1024 units
  std::int64_t start = 0;
  std::vector<HostLightSample> samples;
  OutOfRange outOfRange;
};

struct HostEnvironmentTrack {
  std::uint8_t channel = 0;  // a row of animChannels below 68
  std::int64_t start = 0;
  std::vector<float> samples;  // within the row's range
  OutOfRange outOfRange;
};

struct HostAnimation {
  std::string source;  // at most 64 units
  double fps = 30.0;   // 1..240
  std::int64_t start = 0;
  std::int64_t end = 0;  // start <= end, end - start < 100000
  std::string activeCamera;  // empty, or the source of a camera track
  std::vector<HostCameraTrack> cameras;  // ascending by source
  std::vector<HostInstanceTrack> instances;  // ascending by instance
  std::vector<HostLightTrack> lights;  // ascending by id
  std::vector<HostEnvironmentTrack> environment;  // ascending by channel
  OutOfRange outOfRange{OutOfRangeMode::hold, OutOfRangeMode::hold};
  bool onDemand = false;
  bool proxyFrames = false;
};
