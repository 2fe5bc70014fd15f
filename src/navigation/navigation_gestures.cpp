// The cursor-aware gestures of the standard navigation: the wheel zooms toward the point under the
// cursor and settles over a few frames, an orbit drag turns about the point under its start, and a
// pan drag keeps the grabbed point under the cursor. The point comes from a GPU pick answered by the
// next frame, a ray through the collision world, or a fallback along the cursor ray; a hover pick is
// kept fresh under the resting cursor so that a gesture usually finds an answer at once.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "app/player_app.h"
#include "navigation/collision_world.h"
#include "navigation/view_frame.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "renderer/gpu_pick.h"

namespace player {
namespace {
namespace navigation_gestures_local {

constexpr float kWheelStep = 1.1363636f;  // 1 / 0.88: the distance factor of one notch out
constexpr std::int32_t kPickSlack = 2;   // pixels within which a pick still counts for the cursor
constexpr std::chrono::nanoseconds kHoverInterval{40000000};
constexpr float kPivotReach = 25.0f;
constexpr float kCollisionPickRange = 1e7f;
constexpr float kSameTarget = 0.001f;

bool near(std::int32_t ax, std::int32_t ay, std::int32_t bx, std::int32_t by) {
  return std::abs(ax - bx) <= kPickSlack && std::abs(ay - by) <= kPickSlack;
}

float lengthOf(const Vector3f& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

Vector3f difference(const Vector3f& a, const Vector3f& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

float dot(const Vector3f& a, const Vector3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A cursor coordinate of an action as a whole pixel, truncated; values no pixel can have give -1.
std::int32_t pixelOf(float v) { return std::fabs(v) < 1e9f ? static_cast<std::int32_t>(v) : -1; }

// The point, pulled toward the eye to within the reach.
Vector3f withinReach(const Vector3f& point, const Vector3f& eye) {
  const Vector3f d = difference(point, eye);
  const float length = lengthOf(d);
  if (!(length > kPivotReach)) return point;
  const float s = kPivotReach / length;
  return {eye[0] + d[0] * s, eye[1] + d[1] * s, eye[2] + d[2] * s};
}

// Posts a GPU pick of the pixel of a client area, for the next frames to take; returns its number.
std::uint64_t postPickRequest(GpuPickRequest& slot, std::int32_t x, std::int32_t y, std::int32_t width,
                              std::int32_t height) {
  slot.x = x;
  slot.y = y;
  slot.clientWidth = width;
  slot.clientHeight = height;
  slot.number += 1;
  slot.pending = true;
  return slot.number;
}

}  // namespace navigation_gestures_local
}  // namespace

bool PlayerApp::canNavigate() const {
  return !navigation.legacyNavigation && !navigation.walkMode && !panoramaViewing && lighting.cameraProjection < 0.5f &&
         !isPanoramicProjection(lighting);
}

bool PlayerApp::viewportClientSize(std::int32_t& width, std::int32_t& height) const {
  if (!window || window->handle() == nullptr) return false;
  std::int32_t w = 0, h = 0;
  if (!window->viewportClientSize(w, h) || w <= 0 || h <= 0) return false;
  width = w;
  height = h;
  return true;
}

ViewFrame PlayerApp::currentViewFrame() const {
  std::int32_t w = 1, h = 1;
  viewportClientSize(w, h);
  return makeViewFrame(navigation.camera, lighting.fieldOfView, w, h);
}

std::uint64_t PlayerApp::currentViewSignature() const {
  std::int32_t w = 1, h = 1;
  viewportClientSize(w, h);
  return viewSignature(navigation.camera, lighting.fieldOfView, w, h);
}

// --- Picks ------------------------------------------------------------------------------------------

CursorPick PlayerApp::pickAtCursor(std::int32_t x, std::int32_t y) {
  const PickCache& cache = gestures.pickCache;
  if (cache.have && cache.viewSignature == currentViewSignature() && navigation_gestures_local::near(cache.x, cache.y, x, y)) {
    return {cache.hit ? kPickGpuHit : kPickGpuMiss, cache.point};
  }
  pollWalkWorld();
  if (!navigation.world) return {};
  const Ray ray = cursorRay(currentViewFrame(), static_cast<float>(x), static_cast<float>(y));
  const walk::RayHit hit = navigation.world->raycast({ray.origin[0], ray.origin[1], ray.origin[2]},
                                                     {ray.direction[0], ray.direction[1], ray.direction[2]},
                                                     navigation_gestures_local::kCollisionPickRange);
  if (!hit.hit) return {};
  CursorPick pick;
  pick.kind = kPickCollisionHit;
  for (int i = 0; i < 3; ++i) pick.point[i] = ray.origin[i] + ray.direction[i] * hit.distance;
  return pick;
}

Vector3f PlayerApp::pointUnderCursor(std::int32_t x, std::int32_t y, CursorPick& pick) {
  pick = pickAtCursor(x, y);
  if (pick.kind == kPickGpuHit || pick.kind == kPickCollisionHit) return pick.point;
  SceneBox bounds;
  bounds.minimum = framing.boundsMin;
  bounds.maximum = framing.boundsMax;
  return fallbackPickPoint(cursorRay(currentViewFrame(), static_cast<float>(x), static_cast<float>(y)),
                           bounds.valid() ? &bounds : nullptr, navigation.camera.distance);
}

void PlayerApp::requestHoverPick(std::int32_t x, std::int32_t y) {
  HoverRequest& hover = gestures.hover;
  const GpuPickRequest& slot = gestures.pickRequest;
  if (slot.pending && slot.number != hover.number) return;  // another gesture's pick waits
  std::int32_t w = 0, h = 0;
  if (!viewportClientSize(w, h) || x < 0 || y < 0 || x >= w || y >= h) return;
  hover.number = navigation_gestures_local::postPickRequest(gestures.pickRequest, x, y, w, h);
  hover.x = x;
  hover.y = y;
  hover.posted = platform::steadyNow();
}

void PlayerApp::takeGpuPick(const GpuPickResult& result) {
  GpuPickRequest& request = gestures.pickRequest;
  if (request.pending && result.taken == request.number) request.pending = false;
  if (result.answered > gestures.pickResult.answered) gestures.pickResult = result;
}

void PlayerApp::applyPickResults() {
  const GpuPickResult& slot = gestures.pickResult;
  const std::uint64_t answered = slot.answered;
  const Vector3f point{slot.point[0], slot.point[1], slot.point[2]};

  HoverRequest& hover = gestures.hover;
  if (hover.number != 0 && answered >= hover.number) {
    if (answered == hover.number) {
      PickCache& cache = gestures.pickCache;
      cache.have = true;
      cache.hit = slot.hit;
      cache.point = point;
      cache.x = hover.x;
      cache.y = hover.y;
      cache.viewSignature = currentViewSignature();
    }
    hover.number = 0;
  }

  PanGesture& pan = gestures.pan;
  if (pan.request != 0 && answered >= pan.request) {
    if (answered == pan.request && slot.hit && pan.active && pan.number == pan.requestGesture) {
      // Redo the drag so far at the answered depth, so that the grabbed point is under the cursor.
      const ViewFrame frame = currentViewFrame();
      const float answeredDepth = navigation_gestures_local::dot(navigation_gestures_local::difference(point, frame.eye), frame.forward);
      if (answeredDepth > 0.0f) {
        const float depth = std::max(0.05f, answeredDepth);
        const float g = depth / pan.depth - 1.0f;
        if (std::fabs(g) > 1e-6f) {
          navigation.panAtDepth(g * pan.movedX, g * pan.movedY, pan.depth, frame.tanHalfFov, frame.width);
        }
        pan.depth = depth;
      }
    }
    pan.request = 0;
  }

  OrbitGesture& orbit = gestures.orbit;
  if (orbit.request != 0 && answered >= orbit.request) {
    if (answered == orbit.request && slot.hit) {
      orbit.pivot = navigation_gestures_local::withinReach(point, cameraEye(navigation.camera));
      orbit.pivotValid = true;
    }
    orbit.request = 0;
  }
}

// --- Gestures ---------------------------------------------------------------------------------------

void PlayerApp::onWheel(const InputAction& action) {
  std::int32_t w = 0, h = 0;
  if (!viewportClientSize(w, h)) {
    navigation.zoomWheel(action.x);
    return;
  }
  std::int32_t x = w / 2, y = h / 2;
  if (action.amount == 1 && action.y >= 0.0f && action.y < static_cast<float>(w) && action.z >= 0.0f &&
      action.z < static_cast<float>(h)) {
    x = navigation_gestures_local::pixelOf(action.y);
    y = navigation_gestures_local::pixelOf(action.z);
  }
  WheelZoom& wheel = gestures.wheel;
  if (wheel.pending != 0.0f && !navigation_gestures_local::near(x, y, wheel.cursorX, wheel.cursorY)) {
    // The cursor moved on: the zoom toward the old target ends at once.
    const float step = takePendingZoom(wheel.pending, 0.0);
    if (step != 0.0f) navigation.zoomToward(wheel.target, std::exp(step));
  }
  if (wheel.pending == 0.0f) {
    CursorPick pick;
    wheel.target = pointUnderCursor(x, y, pick);
    wheel.targetKind = pick.kind;
    if (pick.kind != kPickGpuHit && pick.kind != kPickGpuMiss) requestHoverPick(x, y);
  }
  wheel.cursorX = x;
  wheel.cursorY = y;
  wheel.pending += -action.x * std::log(navigation_gestures_local::kWheelStep);
}

void PlayerApp::settleWheelZoom(double timeStep) {
  WheelZoom& wheel = gestures.wheel;
  if (wheel.pending != 0.0f) {
    if (!canNavigate()) {
      wheel.pending = 0.0f;
    } else {
      const float step = takePendingZoom(wheel.pending, timeStep);
      // A zoom that cannot move the camera any further ends.
      if (step != 0.0f && navigation.zoomToward(wheel.target, std::exp(step)) == 1.0f) wheel.pending = 0.0f;
      // The hover pick that gave the target stays usable although the zoom moved the camera.
      PickCache& cache = gestures.pickCache;
      if (cache.have && navigation_gestures_local::near(cache.x, cache.y, wheel.cursorX, wheel.cursorY) &&
          ((cache.hit && navigation_gestures_local::lengthOf(navigation_gestures_local::difference(cache.point, wheel.target)) <= navigation_gestures_local::kSameTarget) ||
           (!cache.hit && wheel.targetKind == kPickGpuMiss))) {
        cache.viewSignature = currentViewSignature();
      }
      if (wheel.pending == 0.0f && navigation.navigationLog) {
        const float distance = navigation_gestures_local::lengthOf(navigation_gestures_local::difference(wheel.target, cameraEye(navigation.camera)));
        std::cout << "PLAYER NAV WHEEL settled source=" + platform::formatInt(wheel.targetKind) +
                         " target_distance=" + platform::formatFixed(distance, 3) + "\n"
                  << std::flush;
      }
    }
  }

  // The hover pick follows the resting cursor.
  if (navigation.legacyNavigation || localInput.dragMode != kDragNone) return;
  std::int32_t w = 0, h = 0;
  platform::ui::Point cursor;
  if (!viewportClientSize(w, h) || !window->cursorInViewport(cursor)) return;
  const HoverRequest& hover = gestures.hover;
  if (platform::steadyNow() - hover.posted < navigation_gestures_local::kHoverInterval) return;
  const PickCache& cache = gestures.pickCache;
  if (navigation_gestures_local::near(cursor.x, cursor.y, hover.x, hover.y) && cache.have && cache.viewSignature == currentViewSignature()) {
    return;
  }
  requestHoverPick(cursor.x, cursor.y);
}

void PlayerApp::onOrbitDrag(const InputAction& action) {
  OrbitGesture& orbit = gestures.orbit;
  if (action.amount != orbit.number) {
    // A new drag: its pivot is the point under its start, or the eye until a GPU pick answers.
    orbit.number = action.amount;
    orbit.pivotValid = false;
    orbit.request = 0;
    const std::int32_t x = navigation_gestures_local::pixelOf(action.z), y = navigation_gestures_local::pixelOf(action.w);
    const CursorPick pick = pickAtCursor(x, y);
    const Vector3f eye = cameraEye(navigation.camera);
    if (pick.kind == kPickGpuHit || pick.kind == kPickCollisionHit) {
      orbit.pivot = navigation_gestures_local::withinReach(pick.point, eye);
    } else {
      orbit.pivot = eye;
      std::int32_t w = 0, h = 0;
      if (pick.kind == kPickNone && viewportClientSize(w, h)) orbit.request = navigation_gestures_local::postPickRequest(gestures.pickRequest, x, y, w, h);
    }
    orbit.pivotValid = true;
    gestures.wheel.pending = 0.0f;
  }
  if (orbit.pivotValid) {
    const float r = navigation_gestures_local::lengthOf(navigation_gestures_local::difference(orbit.pivot, cameraEye(navigation.camera)));
    const float rate = r > 5.0f ? 0.03f / r : 0.006f;
    navigation.orbitAround(orbit.pivot, -action.x * rate, action.y * rate);
  } else {
    navigation.orbit(action.x, action.y);
  }
}

void PlayerApp::onPanDrag(const InputAction& action) {
  std::int32_t w = 0, h = 0;
  if (!viewportClientSize(w, h)) {
    navigation.pan(action.x, action.y);
    return;
  }
  const std::int32_t k = action.amount;
  const bool keyboard = k < 0;
  const std::int32_t x = keyboard ? w / 2 : navigation_gestures_local::pixelOf(action.z);
  const std::int32_t y = keyboard ? h / 2 : navigation_gestures_local::pixelOf(action.w);
  PanGesture& pan = gestures.pan;
  if (keyboard || k != pan.number) {
    CursorPick pick;
    const Vector3f point = pointUnderCursor(x, y, pick);
    const ViewFrame frame = currentViewFrame();
    pan.active = true;
    pan.depth = std::max(0.05f, navigation_gestures_local::dot(navigation_gestures_local::difference(point, frame.eye), frame.forward));
    pan.movedX = 0.0f;
    pan.movedY = 0.0f;
    pan.number = k;
    gestures.wheel.pending = 0.0f;
    if ((pick.kind == kPickNone || pick.kind == kPickCollisionHit) && !keyboard) {
      pan.request = navigation_gestures_local::postPickRequest(gestures.pickRequest, x, y, w, h);
      pan.requestGesture = k;
    }
  }
  if (pan.active) {
    const ViewFrame frame = currentViewFrame();
    navigation.panAtDepth(action.x, action.y, pan.depth, frame.tanHalfFov, frame.width);
    pan.movedX += action.x;
    pan.movedY += action.y;
  }
}

}  // namespace player
