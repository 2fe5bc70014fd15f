#pragma once

// The animation of a studio project: camera shots, camera keys, key tracks of the animatable scene
// channels, light tracks, sun placement, the host-recorded animation and the settings of the timeline
// editor and its playback. A plain value type: copies are deep.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "timeline/anim_channels.h"
#include "timeline/host_animation.h"

// Camera path modes.
enum class CameraPathMode : std::uint8_t { orbit = 0, eyeTarget = 1 };
// How a key reaches the next one.
enum class KeyInterpolation : std::uint8_t { step = 0, linear = 1, smooth = 2 };
// How the camera moves through the shots of a flow.
enum class ShotSpeed : std::uint8_t { eased = 0, constant = 1, easeAtShots = 2 };
// The easing of a shot's transition.
enum class ShotEase : std::uint8_t { automatic = 0, linear = 1, slowStart = 2, slowEnd = 3, slowBoth = 4 };

// The camera of a shot or a camera key (Z up). The orbit fields and the explicit vectors are both
// kept; explicitVectors tells which of them defines the camera. Angles in radians, the field of view
// horizontal in degrees.
struct ShotView {
  float azimuth = 0.2914568f;
  float elevation = 0.4466363f;
  float distance = 11.59f;
  std::array<float, 3> focus{-23.2073f, 7.60983f, 81.743f};
  float roll = 0.0f;
  float fieldOfView = 45.0f;
  bool explicitVectors = false;
  std::array<float, 3> eye{0.0f, 0.0f, 0.0f};
  std::array<float, 3> forward{0.0f, 1.0f, 0.0f};
  std::array<float, 3> up{0.0f, 0.0f, 1.0f};

  friend bool operator==(const ShotView&, const ShotView&) = default;
};

struct ShotLens {
  bool enabled = false;
  float dofFocusDistance = 10.0f;
  float dofFStop = 8.0f;
  float lensShiftX = 0.0f;
  float lensShiftY = 0.0f;

  friend bool operator==(const ShotLens&, const ShotLens&) = default;
};

// One frame of a shot's recorded camera path.
struct ShotPathFrame {
  std::array<float, 3> eye{};
  std::array<float, 3> forward{};
  std::array<float, 3> up{};
  float fieldOfView = 45.0f;  // degrees, 1..170

  friend bool operator==(const ShotPathFrame&, const ShotPathFrame&) = default;
};

struct TimelineShot {
  std::string name;  // at most 128 UTF-16 units
  ShotView view;
  double duration = 3.0;  // seconds of the transition from this shot to the next
  std::vector<ShotPathFrame> path;  // in use with two frames or more
  double pathFps = 30.0;
  double hold = 0.0;  // seconds the camera stays at the shot
  bool cut = false;   // no transition: the camera stays, then jumps
  ShotEase ease = ShotEase::automatic;
  ShotLens lens;

  friend bool operator==(const TimelineShot&, const TimelineShot&) = default;
};

struct TimelineCameraKey {
  double time = 0.0;
  ShotView view;
  KeyInterpolation interpolation = KeyInterpolation::smooth;
  bool easeIn = false;
  bool easeOut = false;
  std::string name;  // at most 128 UTF-16 units
};

struct ChannelKey {
  double time = 0.0;
  float value = 0.0f;
  KeyInterpolation interpolation = KeyInterpolation::smooth;
  bool easeIn = false;
  bool easeOut = false;

  friend bool operator==(const ChannelKey&, const ChannelKey&) = default;
};

// Keys in ascending time, each more than 1e-6 after the one before, at most 100000, every value within
// its row's range; the keys of a stepped row all use KeyInterpolation::step.
using KeyTrack = std::vector<ChannelKey>;

// Light identities: 0..4095 or 65536..196607, unique within a timeline.
struct TimelineLightTrack {
  std::uint32_t identity = 0;
  std::string source;  // at most 1024 UTF-16 units
  KeyTrack multiplier;  // row lightMultiplierChannel
  KeyTrack enabled;     // row lightEnabledChannel
};

struct TimelineSun {
  bool enabled = false;
  double latitude = 10.7769;     // degrees, -90..90
  double longitude = 106.7009;   // degrees, -180..180
  double timeZone = 7.0;         // hours, -12..14
  double northOffset = 0.0;      // degrees, 0..360
  std::int32_t year = 2026;      // 1950..2100
  float intensity = 1.0f;        // 0..3
};

struct TimelineShotSettings {
  bool autoTransition = true;
  bool evenSpeed = true;
  ShotSpeed speed = ShotSpeed::eased;
  float equalize = 0.0f;  // 0..1
};

struct TimelineEditor {
  bool shotView = false;
  std::uint8_t timeDisplay = 1;  // 0 frames, 1 seconds, 2 timecode
  std::uint8_t snap = 1;         // 0 off, 1 frames, 2 seconds
};

struct TimelinePlayback {
  double speed = 1.0;  // 0.1..8
  bool forceResolution = false;
  std::uint32_t width = 1920;   // 16..16384
  std::uint32_t height = 1080;  // 16..16384
};

struct Timeline {
  double fps = 30.0;
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 150;  // startFrame <= endFrame
  bool loop = true;
  CameraPathMode cameraMode = CameraPathMode::orbit;
  std::vector<TimelineCameraKey> cameraKeys;  // ascending by time
  std::array<KeyTrack, kAnimChannelCount> channels;  // one track per row of animChannels
  std::vector<TimelineLightTrack> lights;  // ascending by identity
  TimelineSun sun;
  HostAnimation host;
  std::vector<TimelineShot> shots;  // in document order
  TimelineShotSettings shotSettings;
  TimelineEditor editor;
  TimelinePlayback playback;
  KeyTrack shutter;  // row shutterChannel
};
