#pragma once

// The state of the cursor-aware gestures: the point under the cursor (from a GPU pick, a ray through
// the collision world or a fallback along the cursor ray), the hover pick kept fresh under a resting
// cursor, the wheel zoom that settles over a few frames toward its target, and the orbit and pan drags.

#include <chrono>
#include <cstdint>

#include "documents/camera_state.h"
#include "navigation/view_frame.h"
#include "renderer/gpu_pick.h"
#include "renderer/scene_bounds.h"

// Where a point under the cursor came from.
inline constexpr std::int32_t kPickNone = 0;            // no answer available
inline constexpr std::int32_t kPickGpuHit = 1;          // the GPU pick saw a surface
inline constexpr std::int32_t kPickGpuMiss = 2;         // the GPU pick saw no surface
inline constexpr std::int32_t kPickCollisionHit = 3;    // the collision world's ray hit

struct CursorPick {
  std::int32_t kind = kPickNone;
  Vector3f point{0.0f, 0.0f, 0.0f};
};

// The last answered hover pick, trusted only while the view signature matches.
struct PickCache {
  bool have = false;
  bool hit = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t viewSignature = 0;
  Vector3f point{0.0f, 0.0f, 0.0f};
};

struct HoverRequest {
  std::uint64_t number = 0;  // 0: none outstanding
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::chrono::steady_clock::time_point posted{};
};

struct WheelZoom {
  float pending = 0.0f;  // natural logarithm of the distance factor still to apply; 0: settled
  Vector3f target{0.0f, 0.0f, 0.0f};
  std::int32_t cursorX = 0;
  std::int32_t cursorY = 0;
  std::int32_t targetKind = kPickNone;
};

struct OrbitGesture {
  std::int32_t number = 0;
  bool pivotValid = false;
  Vector3f pivot{0.0f, 0.0f, 0.0f};
  std::uint64_t request = 0;
};

struct PanGesture {
  bool active = false;
  float depth = 0.0f;
  float movedX = 0.0f;  // the drag so far, in pixels
  float movedY = 0.0f;
  std::int32_t number = 0;
  std::uint64_t request = 0;
  std::int32_t requestGesture = 0;  // the gesture that posted the request
};

struct CursorGestures {
  // The GPU pick asked of the frames (handed with each frame request) and the last answer taken from them.
  GpuPickRequest pickRequest;
  GpuPickResult pickResult;
  PickCache pickCache;
  HoverRequest hover;
  WheelZoom wheel;
  OrbitGesture orbit;
  PanGesture pan;
};

// The part of a pending zoom (a logarithm, changed in place) to apply over a time step of dt seconds:
// a time constant of 50 ms, and the rest at once when less than 0.001 would remain.
float takePendingZoom(float& pending, double dt);

// A point along the ray when nothing was picked: where the ray enters the bounds; from inside them,
// or when the ray misses them, at the distance of their centre (at least 0.2); without bounds at the
// distance d (at least 0.2).
Vector3f fallbackPickPoint(const Ray& ray, const SceneBox* bounds, float distance);
