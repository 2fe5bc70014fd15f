// The cursor-aware gestures: the wheel zooms toward the point under the cursor and settles over a
// few frames, an orbit drag turns about the point under its start, a pan drag keeps the grabbed point
// under the cursor, and GPU picks answered by the renderer feed them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include "app/dispatcher_fixture.h"
#include "navigation/view_test_support.h"
#include "navigation/walk_world.h"
#include "platform/clock.h"
#include "platform/ui_application.h"
#include "platform/ui_graphics.h"
#include "platform/ui_window.h"
#include "renderer/gpu_pick.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"
#include "support/walk_scene.h"

// Qt last: its keywords are macros.
#include <QCursor>

namespace cursor_gestures_test {

namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using view_test::dot;
using view_test::minus;
using view_test::pixelOf;

float length(const Vector3f& v) { return std::sqrt(dot(v, v)); }

Vector3f along(const Ray& ray, float t) {
  return {ray.origin[0] + ray.direction[0] * t, ray.origin[1] + ray.direction[1] * t,
          ray.origin[2] + ray.direction[2] * t};
}

player::InputAction gesture(std::int32_t kind, float x, float y, float cursorX, float cursorY, std::int32_t k) {
  player::InputAction a = dispatcher_test::action(kind, x, y, k, {}, "local");
  a.z = cursorX;
  a.w = cursorY;
  return a;
}

player::InputAction wheel(float notches, std::int32_t x, std::int32_t y) {
  player::InputAction a = dispatcher_test::action(player::kActionDolly, notches, static_cast<float>(x), 1, {}, "local");
  a.z = static_cast<float>(y);
  return a;
}

// A shown scene in a hidden window whose viewport is 720 x 405, on the manual clock, with the eye at
// (0, 0, 1) looking along +y, no collision world and an empty pick slot.
class GestureView : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setClockForTesting(&clock);
    ui::setHiddenRun(true);
    ui::ensureApplication();
    ui::setTextMeasurerForTesting(&measurer);
    player::PlayerApp& a = app();
    a.gestures.pickRequest = GpuPickRequest{};
    a.gestures.pickResult = GpuPickResult{};
    a.uiState.displayWidth = 1280;
    a.uiState.displayHeight = 720;
    a.window = std::make_unique<player::PlayerWindow>(a.uiState, a.localInput, true);
    a.window->setUiScaleForTesting(1.0f);
    ui::moveWindow(a.window->handle(), {0, 0, 720, 449});
    a.window->layout();
    ASSERT_TRUE(a.viewportClientSize(width, height));
    ASSERT_EQ(width, 720);
    ASSERT_EQ(height, 405);
    a.lighting.fieldOfView = 60.0f;
    placeCamera();
  }
  void placeCamera() {
    CameraState& c = app().navigation.camera;
    c.azimuth = 0.0f;
    c.elevation = 0.0f;
    c.roll = 0.0f;
    c.distance = 10.0f;
    c.focus = {0.0f, 10.0f, 1.0f};
  }
  void TearDown() override {
    scene.app->window.reset();
    ui::setTextMeasurerForTesting(nullptr);
    platform::setClockForTesting(nullptr);
  }

  player::PlayerApp& app() { return *scene.app; }
  // The GPU pick the application asks of the frames.
  const GpuPickRequest& request() { return app().gestures.pickRequest; }
  Vector3f eye() { return cameraEye(app().navigation.camera); }

  // Frames of 1/60 s until the wheel zoom has settled; the frame count.
  int settle(int most = 60) {
    int frames = 0;
    while (app().gestures.wheel.pending != 0.0f && frames < most) {
      app().settleWheelZoom(1.0 / 60.0);
      ++frames;
    }
    return frames;
  }

  // The renderer's answer to the pending request.
  void answer(bool hit, const Vector3f& point) {
    GpuPickResult result;
    result.taken = result.answered = request().number;
    result.hit = hit;
    result.point = {point[0], point[1], point[2]};
    app().takeGpuPick(result);
    app().applyPickResults();
  }

  // A fresh hover answer for the pixel in the pick cache.
  void cachePick(std::int32_t x, std::int32_t y, bool hit, const Vector3f& point) {
    app().requestHoverPick(x, y);
    answer(hit, point);
  }

  void setBounds(Vector3f lo, Vector3f hi) {
    app().framing.boundsMin = lo;
    app().framing.boundsMax = hi;
  }

  platform::ManualClock clock;
  ui::FixedTextMeasurer measurer;
  dispatcher_test::ShownScene scene{{}};
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Three notches at a resting cursor, with no GPU answer and no collision world, end over a few
// frames with the eye 0.88^3 as far from the target, the target still under the cursor: where the
// cursor ray enters the scene bounds, or from inside them at the distance of their centre.
TEST_F(GestureView, ThreeNotchesSettleTowardThePointUnderTheCursor) {
  struct Case {
    const char* name;
    std::int32_t x, y;
    Vector3f lo, hi;
    bool inside;
  };
  for (const Case& c : {Case{"centre, wall ahead", 160, 90, {-50, 5, -50}, {50, 6, 50}, false},
                        Case{"off centre, wall ahead", 40, 150, {-50, 5, -50}, {50, 6, 50}, false},
                        Case{"eye inside the bounds", 250, 30, {-5, -5, 0}, {5, 15, 3}, true}}) {
    placeCamera();
    app().gestures = CursorGestures{};
    setBounds(c.lo, c.hi);
    const CameraState before = app().navigation.camera;
    const Ray ray = cursorRay(app().currentViewFrame(), static_cast<float>(c.x), static_cast<float>(c.y));
    const Vector3f centre{(c.lo[0] + c.hi[0]) * 0.5f, (c.lo[1] + c.hi[1]) * 0.5f, (c.lo[2] + c.hi[2]) * 0.5f};
    const Vector3f expected = c.inside ? along(ray, length(minus(centre, ray.origin))) : along(ray, 5.0f / ray.direction[1]);
    const float start = length(minus(expected, eye()));

    for (int notch = 0; notch < 3; ++notch) app().onWheel(wheel(1.0f, c.x, c.y));
    const Vector3f target = app().gestures.wheel.target;
    EXPECT_LT(length(minus(target, expected)), 1e-4f) << c.name;
    EXPECT_EQ(app().gestures.wheel.targetKind, kPickNone) << c.name;
    app().navigation.navigationLog = true;
    testsupport::StdoutCapture log;
    const int frames = settle();
    const std::string logged = log.text();
    EXPECT_EQ(logged.rfind("PLAYER NAV WHEEL settled source=0 target_distance=", 0), 0u) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_GT(frames, 3) << c.name << ": the zoom is spread over frames";
    EXPECT_LT(frames, 30) << c.name;
    EXPECT_EQ(app().gestures.wheel.pending, 0.0f) << c.name;
    EXPECT_NEAR(length(minus(target, eye())) / start, 0.88f * 0.88f * 0.88f, 1e-5f) << c.name;

    // The view turns not, and the target stays under the cursor.
    EXPECT_EQ(app().navigation.camera.azimuth, before.azimuth) << c.name;
    EXPECT_EQ(app().navigation.camera.elevation, before.elevation) << c.name;
    const std::array<float, 2> seen = pixelOf(app().currentViewFrame(), target);
    EXPECT_NEAR(seen[0], static_cast<float>(c.x), 0.01f) << c.name;
    EXPECT_NEAR(seen[1], static_cast<float>(c.y), 0.01f) << c.name;
  }
}

// A notch at a cursor more than 2 pixels from the pending zoom's first completes that zoom, then takes
// the new cursor's target; within 2 pixels the notches add up toward the first target.
TEST_F(GestureView, MovingTheCursorCompletesThePendingZoom) {
  setBounds({-50, 5, -50}, {50, 6, 50});
  app().onWheel(wheel(1.0f, 100, 90));
  const Vector3f first = app().gestures.wheel.target;
  const float start = length(minus(first, eye()));
  app().settleWheelZoom(1.0 / 60.0);  // part of the way

  app().onWheel(wheel(1.0f, 102, 88));
  EXPECT_EQ(app().gestures.wheel.target, first) << "within 2 pixels: the same target";
  EXPECT_NEAR(app().gestures.wheel.pending, std::log(0.88f) * (1.0f + std::exp(-1.0f / 3.0f)), 1e-5f)
      << "one frame of 1/60 s took 1 - e^(-1/3) of the first notch";

  app().onWheel(wheel(1.0f, 106, 90));
  EXPECT_NEAR(length(minus(first, eye())) / start, 0.88f * 0.88f, 1e-5f) << "the first zoom completed";
  EXPECT_NE(app().gestures.wheel.target, first);
  EXPECT_NEAR(app().gestures.wheel.pending, std::log(0.88f), 1e-6f);
}

// The eye comes no nearer than 0.05 to the target and goes no farther than 4000 (unless it already
// was); a zoom that cannot move any further ends.
TEST_F(GestureView, ZoomTowardLimitsEndTheZoom) {
  // The target at the origin and the eye on the y axis, where the distances are exact in floats.
  NavigationCamera& nav = app().navigation;
  const Vector3f target{0.0f, 0.0f, 0.0f};
  struct Case {
    float eyeDistance, factor, expected;
  };
  for (const Case& c : {Case{1.0f, 0.001f, 0.05f}, Case{0.05f, 0.5f, 0.05f}, Case{0.03f, 0.5f, 0.03f},
                        Case{3000.0f, 2.0f, 4000.0f}, Case{5000.0f, 2.0f, 5000.0f}, Case{5000.0f, 0.5f, 2500.0f},
                        Case{2.0f, 0.0f, 2.0f}, Case{2.0f, std::numeric_limits<float>::infinity(), 2.0f},
                        Case{2.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f}}) {
    nav.camera.distance = c.eyeDistance;
    nav.camera.focus = target;
    const float ratio = nav.zoomToward(target, c.factor);
    EXPECT_NEAR(length(minus(target, eye())), c.expected, c.expected * 1e-5f) << c.eyeDistance << " x " << c.factor;
    EXPECT_EQ(ratio == 1.0f, c.expected == c.eyeDistance) << c.eyeDistance << " x " << c.factor;
  }

  // A wheel zoom in at the nearest distance ends at its first frame.
  nav.camera.distance = 0.05f;
  nav.camera.focus = target;
  cachePick(360, 202, true, target);
  app().onWheel(wheel(3.0f, 360, 202));
  EXPECT_EQ(app().gestures.wheel.targetKind, kPickGpuHit);
  app().settleWheelZoom(1.0 / 60.0);
  EXPECT_EQ(app().gestures.wheel.pending, 0.0f);
}

// An orbit drag turns about the point under its start: the eye itself over the sky, the hit point
// within 25 units of the eye, at 0.03 / r radians per pixel beyond 5 units and 0.006 within.
TEST_F(GestureView, OrbitTurnsAboutThePointUnderTheDragStart) {
  struct Case {
    const char* name;
    bool hit;
    float hitDistance, pivotDistance, rate;
  };
  std::int32_t k = 0;
  for (const Case& c : {Case{"sky", false, 0.0f, 0.0f, 0.006f}, Case{"far wall", true, 100.0f, 25.0f, 0.0012f},
                        Case{"ten away", true, 10.0f, 10.0f, 0.003f}, Case{"near", true, 3.0f, 3.0f, 0.006f}}) {
    const Ray ray = cursorRay(app().currentViewFrame(), 200.0f, 60.0f);
    cachePick(200, 60, c.hit, along(ray, c.hitDistance));
    const float azimuth = app().navigation.camera.azimuth;
    const Vector3f eyeBefore = eye();
    app().onOrbitDrag(gesture(player::kActionOrbit, 10.0f, 0.0f, 200.0f, 60.0f, ++k));
    const player::PlayerApp& a = app();
    ASSERT_TRUE(a.gestures.orbit.pivotValid) << c.name;
    EXPECT_LT(length(minus(a.gestures.orbit.pivot, along(ray, c.pivotDistance))), 1e-4f) << c.name;
    EXPECT_NEAR(a.navigation.camera.azimuth - azimuth, -10.0f * c.rate, 1e-6f) << c.name;
    EXPECT_NEAR(length(minus(eye(), a.gestures.orbit.pivot)), c.pivotDistance, 1e-3f) << c.name;
    if (!c.hit) {
      EXPECT_LT(length(minus(eye(), eyeBefore)), 1e-5f) << c.name;
    }
    EXPECT_FALSE(request().pending) << c.name << ": a cached answer needs no request";
  }

  // Without any answer the drag turns about the eye and asks the GPU; a hit that arrives becomes the
  // pivot, pulled to within 25 of the eye.
  app().navigation.camera.azimuth = 0.0f;
  app().onOrbitDrag(gesture(player::kActionOrbit, 1.0f, 0.0f, 20.0f, 170.0f, ++k));
  ASSERT_TRUE(request().pending);
  EXPECT_EQ(request().x, 20);
  EXPECT_EQ(request().y, 170);
  EXPECT_EQ(app().gestures.orbit.pivot, eye());
  const Ray ray = cursorRay(app().currentViewFrame(), 20.0f, 170.0f);
  answer(true, along(ray, 100.0f));
  EXPECT_LT(length(minus(app().gestures.orbit.pivot, along(ray, 25.0f))), 1e-3f);
}

// A pan drag begun without an answer pans at the fallback depth; the GPU answer that arrives while
// the drag goes on corrects the pan made so far, so that the grabbed point is under the cursor.
TEST_F(GestureView, ALatePanAnswerKeepsTheGrabbedPointUnderTheCursor) {
  const Ray grabbed = cursorRay(app().currentViewFrame(), 100.0f, 50.0f);
  const Vector3f point = along(grabbed, 20.0f);
  app().onPanDrag(gesture(player::kActionPan, 15.0f, 5.0f, 100.0f, 50.0f, 4));
  ASSERT_TRUE(request().pending);
  EXPECT_NEAR(app().gestures.pan.depth, 10.0f * grabbed.direction[1], 1e-4f) << "the fallback at the camera distance";
  app().onPanDrag(gesture(player::kActionPan, 15.0f, 5.0f, 100.0f, 50.0f, 4));
  answer(true, point);
  const std::array<float, 2> seen = pixelOf(app().currentViewFrame(), point);
  EXPECT_NEAR(seen[0], 130.0f, 0.5f);
  EXPECT_NEAR(seen[1], 60.0f, 0.5f);

  // From then on the drag moves at the answered depth.
  app().onPanDrag(gesture(player::kActionPan, -40.0f, 12.0f, 100.0f, 50.0f, 4));
  const std::array<float, 2> later = pixelOf(app().currentViewFrame(), point);
  EXPECT_NEAR(later[0], 90.0f, 0.5f);
  EXPECT_NEAR(later[1], 72.0f, 0.5f);
}

// Without a GPU answer a ray through the collision world finds the point (once its build has arrived),
// and the wheel zooms toward it.
TEST_F(GestureView, TheCollisionWorldAnswersWithoutAGpuPick) {
  walk_test::WalkScene walls;
  walls.place(walls.addBox({-20, 6, -5}, {20, 6.5f, 10}), walk_test::translation(0, 0, 0));
  auto job = std::make_shared<walk::WorldJob>();
  walk::worldThread(job, walls.toOwned());
  app().walkWorldJob = job;
  setBounds({-50, 5, -50}, {50, 60, 50});  // the fallback would give y = 5

  testsupport::StdoutCapture log;  // the world's arrival is logged
  const CursorPick pick = app().pickAtCursor(500, 100);
  ASSERT_EQ(pick.kind, kPickCollisionHit);
  EXPECT_NEAR(pick.point[1], 6.0f, 1e-4f);
  const Ray ray = cursorRay(app().currentViewFrame(), 500.0f, 100.0f);
  EXPECT_LT(length(minus(pick.point, along(ray, 6.0f / ray.direction[1]))), 1e-4f);

  app().onWheel(wheel(2.0f, 500, 100));
  EXPECT_EQ(app().gestures.wheel.targetKind, kPickCollisionHit);
  EXPECT_TRUE(request().pending) << "a GPU pick is asked for the hover cache";
  const float start = length(minus(pick.point, eye()));
  settle();
  EXPECT_NEAR(length(minus(pick.point, eye())) / start, 0.88f * 0.88f, 1e-5f);
}

// --- With a CPU renderer on a floor ---------------------------------------------------------------------

// A 40 x 40 floor at z = 0 around the origin.
const Asset& floorAsset() {
  static const std::unique_ptr<Asset> asset = [] {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path folder = fs::path(tmp ? tmp : "/tmp") / "gesture-floor";
    fs::remove_all(folder);
    fs::create_directories(folder);
    testsupport::OlrSpec olr;
    testsupport::OlrMesh floor;
    floor.positions = {{-20, -20, 0}, {20, -20, 0}, {20, 20, 0}, {-20, 20, 0}};
    floor.triangles = {{0, 1, 2}, {0, 2, 3}};
    olr.meshes = {floor};
    olr.instances = {testsupport::OlrInstance{}};
    testsupport::MaterialsSpec materials;
    materials.faces = 2;
    std::ofstream(folder / "scene.olr", std::ios::binary) << testsupport::buildOlr(olr);
    std::ofstream(folder / "materials.bin", std::ios::binary) << testsupport::buildMaterials(materials);
    for (const auto& [name, bytes] : testsupport::requiredSceneCompanions(materials))
      std::ofstream(folder / name, std::ios::binary) << bytes;
    return std::make_unique<Asset>(folder / "scene.olr");
  }();
  return *asset;
}

TEST_F(GestureView, TheRendererAnswersPicksOnTheFloor) {
  player::PlayerApp& a = app();
  a.renderer = std::make_unique<Renderer>(nullptr, floorAsset(), test_support::builtKernelPath(), 64, 36);
  CameraState& c = a.navigation.camera;
  c.elevation = 0.5f;  // looking down onto the floor
  c.focus = {0.0f, 0.0f, 0.0f};
  c.distance = 8.0f;

  // A posted request, handed with the frame request, is answered by the next draw with a point on
  // the floor.
  a.requestHoverPick(170, 120);
  ASSERT_TRUE(request().pending);
  a.handFrameRequest();
  a.renderer->draw(a.navigation.camera, {0.0f, 0.0f, 0.0f}, a.lighting);
  a.takeGpuPick(a.renderer->selection().gpuPick());
  EXPECT_FALSE(request().pending) << "the frame took it";
  a.applyPickResults();
  const PickCache& cache = a.gestures.pickCache;
  ASSERT_TRUE(cache.have);
  ASSERT_TRUE(cache.hit);
  EXPECT_NEAR(cache.point[2], 0.0f, 1e-3f);
  EXPECT_EQ(a.gestures.hover.number, 0u);

  // A wheel notch over that point zooms toward it.
  const Vector3f point = cache.point;
  const float start = length(minus(point, eye()));
  a.onWheel(wheel(1.0f, 170, 120));
  EXPECT_EQ(a.gestures.wheel.targetKind, kPickGpuHit);
  EXPECT_EQ(a.gestures.wheel.target, point);
  settle();
  EXPECT_NEAR(length(minus(point, eye())) / start, 0.88f, 1e-5f);
  EXPECT_EQ(a.currentViewSignature(), a.gestures.pickCache.viewSignature) << "the pick stays usable";
}

// The hover pick follows the resting cursor, never while a drag goes on nor within 40 ms of the last.
TEST_F(GestureView, HoverPicksWaitForDragsAndFortyMilliseconds) {
  player::PlayerApp& a = app();
  ui::Point origin = ui::clientToScreen(a.window->viewportHandle(), {0, 0});
  QCursor::setPos(origin.x + 50, origin.y + 40);
  ui::Point seen;
  ASSERT_TRUE(a.window->cursorInViewport(seen));
  if (seen.x != 50 || seen.y != 40) GTEST_SKIP() << "this display does not move the pointer";

  a.localInput.dragMode = player::kDragOrbit;
  a.settleWheelZoom(0.016);
  EXPECT_FALSE(request().pending) << "not while dragging";

  a.localInput.dragMode = player::kDragNone;
  a.settleWheelZoom(0.016);
  ASSERT_TRUE(request().pending);
  const std::uint64_t first = request().number;
  EXPECT_EQ(request().x, 50);
  EXPECT_EQ(request().y, 40);

  QCursor::setPos(origin.x + 120, origin.y + 40);
  clock.advance(std::chrono::milliseconds(39));
  a.settleWheelZoom(0.016);
  EXPECT_EQ(request().number, first) << "within 40 ms of the last";
  clock.advance(std::chrono::milliseconds(1));
  a.settleWheelZoom(0.016);
  EXPECT_EQ(request().number, first + 1);
  EXPECT_EQ(request().x, 120);

  // Answered, with the cursor resting and the view unchanged: no new request.
  answer(true, {0.0f, 5.0f, 1.0f});
  clock.advance(std::chrono::milliseconds(100));
  a.settleWheelZoom(0.016);
  EXPECT_FALSE(request().pending);
}

// The renderer's answer after a frame: the request it took is no longer pending, one posted since
// stays pending; only a newer answer replaces the one held; and the next frame request carries the
// application's request.
TEST_F(GestureView, AFramesAnswerIsTakenByTheRequestNumber) {
  struct Case {
    const char* name;
    std::uint64_t posted;    // the number of the pending request
    std::uint64_t taken;     // the request the frame took
    std::uint64_t answered;  // the request the frame answered
    bool stillPending;
    std::uint64_t held;      // the answer held afterwards (it held 5)
  };
  for (const Case& c : {Case{"taken and answered", 6, 6, 6, false, 6},
                        Case{"a newer request waits", 7, 6, 6, true, 6},
                        Case{"an older answer", 6, 6, 4, false, 5},
                        Case{"nothing taken", 6, 5, 5, true, 5}}) {
    player::PlayerApp& a = app();
    a.gestures.pickRequest = GpuPickRequest{true, 1, 2, 720, 405, c.posted};
    a.gestures.pickResult = GpuPickResult{};
    a.gestures.pickResult.answered = 5;
    GpuPickResult result;
    result.taken = c.taken;
    result.answered = c.answered;
    result.hit = true;
    a.takeGpuPick(result);
    EXPECT_EQ(request().pending, c.stillPending) << c.name;
    EXPECT_EQ(a.gestures.pickResult.answered, c.held) << c.name;
    a.handFrameRequest();
    EXPECT_EQ(a.frameRequest.pick, request()) << c.name;
  }
}

}  // namespace

}  // namespace cursor_gestures_test
