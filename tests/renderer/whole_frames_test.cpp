// Whole frames: every presented picture is made of pixels this frame drew or an earlier frame showed.
// A plane under a plain background, whose every pixel is bright, is traced at a small scale and
// brought up by the upscaler, in bands of a resting pass and with its path depth cut; no pixel of the
// output may stay black. And without the viewport denoiser, the picture of an accumulation stays on
// screen over the restart at the resting path depth until the new accumulation has as many samples.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "documents/camera_state.h"
#include "documents/lighting_settings.h"
#include "documents/project_document.h"
#include "gpu/adaptive_settings.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/sample_package.h"
#include "support/scene_extras_writer.h"
#include "support/frame_request_edit.h"

namespace whole_frames_test {

namespace fs = std::filesystem;

namespace {

// The program's clock, moved by the test alone (a wait for the device sleeps without moving it): frames
// take no time, so the frame guard never learns a cost and keeps its first choices (a probe at 1/16 of
// each side while moving, the most bands while resting).
struct TestClock : platform::ManualClock {
  TestClock() { platform::setClockForTesting(this); }
  ~TestClock() override { platform::setClockForTesting(nullptr); }
  void passTime(std::chrono::nanoseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

struct LogLines {
  std::vector<std::string> lines;
  LogLines() { platform::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); }); }
  ~LogLines() { platform::setLogSinkForTesting(nullptr); }
  std::string find(const std::string& start) const {
    for (const std::string& l : lines) {
      if (l.rfind(start, 0) == 0) return l;
    }
    return {};
  }
};

fs::path testFolder(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp") / name;
}

// A grey plane of 40 x 40 units at z = 0 (two triangles, an untextured light grey).
fs::path writePlane() {
  const fs::path folder = testFolder("whole-frames-plane");
  fs::create_directories(folder);
  testsupport::OlrSpec olr;
  olr.meshes = {testsupport::stripMesh(2)};
  olr.meshes[0].colours = {0xFFB0B0B0u, 0xFFB0B0B0u};
  testsupport::OlrInstance plane;
  plane.transform = {40, 0, 0, -20, 0, 40, 0, -20, 0, 0, 1, 0};
  olr.instances = {plane};
  testsupport::MaterialsSpec materials;
  materials.faces = 2;
  platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(olr));
  platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(materials));
  for (const auto& [file, bytes] : testsupport::requiredSceneCompanions(materials))
    platform::writeFileAtomically(folder / file, bytes);
  return folder / "scene.olr";
}

// The output texture (what the present copies to the window, and screenshots and captures read).
std::vector<unsigned char> shown(Renderer& r) {
  r.resetCommandList();
  std::vector<unsigned char> bytes = test_support::readBack(r, r.rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  r.commandList->Close();
  return bytes;
}

// Pixels whose three colour channels are 0: what the upscaler's and the accumulation's cleared
// values show as.
int blackPixels(const std::vector<unsigned char>& rgba) {
  int n = 0;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) n += rgba[i] == 0 && rgba[i + 1] == 0 && rgba[i + 2] == 0 ? 1 : 0;
  return n;
}

TEST(WholeFrames, ScaledBandedAndDepthCutFramesLeaveNoPixelAtItsClearedValue) {
  TestClock clock;
  const Asset asset(writePlane());
  constexpr std::uint32_t kWidth = 768, kHeight = 432;
  Renderer r(nullptr, asset, test_support::builtKernelPath(), kWidth, kHeight);
  // A window's frames: the guard, the governor, the viewport denoiser and the upscaler.
  test_support::editFrameRequest(r, [&](FrameRequest& q) { q.frameGuard = true; });
  r.setAdaptiveSettings(AdaptiveSettings{});
  r.setAdaptiveEnabled(true);
  test_support::editFrameRequest(r, [&](FrameRequest& q) { q.interactiveUpscaling = true; });
  r.setDenoiserEnabled(true);
  // The camera looks up: every pixel is the plain background (the plane lies behind the camera).
  LightingSettings lighting;
  lighting.backgroundOverride = 1.0f;
  CameraState camera;
  camera.distance = 3.0f;
  camera.elevation = -1.2f;

  struct Seen {
    std::string kind;
    int black;
  };
  std::vector<Seen> seen;
  // Moving frames: traced at 1/16 of each side (64 x 64 at the least) and upscaled 12 and 7 times.
  // Frames come 100 ms apart, and each takes no time on the test's clock.
  const auto draw = [&] {
    clock.advance(std::chrono::milliseconds(100));
    r.draw(camera, {0, 0, 0}, lighting);
  };
  for (int frame = 0; frame < 4; ++frame) {
    camera.azimuth += 0.02f;
    draw();
    ASSERT_LE(r.traceBindings().frameConstants().frame.traceWidth, 64u);
    ASSERT_TRUE(r.upscaler().inUse()) << "the upscaler brings the small trace to the output";
    seen.push_back({"scaled " + std::to_string(frame), blackPixels(shown(r))});
  }
  // The view rests: its first pass at full size is traced in bands of 8 rows.
  for (int frame = 0; frame < 8; ++frame) {
    draw();
    if (!(r.traceBindings().frameConstants().frame.traceWidth == kWidth && r.accumulation().bands().bandCount > 1)) continue;
    seen.push_back({"banded " + std::to_string(r.accumulation().bands().bandIndex), blackPixels(shown(r))});
  }
  // Moving frames at the governor's step with the path depth cut to 2.
  r.traceSizeGovernor().setStep(6);
  for (int frame = 0; frame < 3; ++frame) {
    camera.azimuth += 0.02f;
    draw();
    ASSERT_EQ(r.traceSizeGovernor().frameDepthCap(), 2u);
    seen.push_back({"depth-cut " + std::to_string(frame), blackPixels(shown(r))});
  }
  ASSERT_GE(seen.size(), 9u);
  for (const Seen& s : seen) EXPECT_EQ(s.black, 0) << s.kind;
}

// Idle refinement in a window traces its first pass in bands; a change of the look alone (exposure)
// in the middle of that pass must not show the accumulation, whose rows still to come hold nothing.
TEST(WholeFrames, ALookChangeInTheFirstIdlePassKeepsThePictureWhole) {
  TestClock clock;
  const Asset asset(writePlane());
  Renderer r(nullptr, asset, test_support::builtKernelPath(), 768, 432);
  test_support::editFrameRequest(r, [&](FrameRequest& q) { q.frameGuard = true; });
  r.setAdaptiveSettings(AdaptiveSettings{});
  r.setAdaptiveEnabled(true);
  r.setDenoiserEnabled(true);
  LightingSettings lighting;
  lighting.backgroundOverride = 1.0f;
  CameraState camera;
  camera.distance = 3.0f;
  camera.elevation = -1.2f;
  const auto draw = [&] {
    clock.advance(std::chrono::milliseconds(100));
    r.draw(camera, {0, 0, 0}, lighting);
  };
  for (int frame = 0; frame < 6; ++frame) draw();
  r.idleImage().setIdleEnabled(true);  // as the idle denoiser's controller allows once the view has rested
  r.accumulation().assumeSampleCost(1000.0);  // a sample of a slow device: the idle passes go in bands
  for (int frame = 0; frame < 4 && !(r.idleImage().active() && r.accumulation().bands().bandIndex > 1); ++frame) draw();
  ASSERT_TRUE(r.idleImage().active());
  ASSERT_GT(r.accumulation().bands().bandIndex, 1u) << "in the middle of the first idle pass";
  ASSERT_EQ(r.accumulation().sampleCount(), 1u);
  lighting.exposure += 1.0f;
  draw();
  EXPECT_EQ(blackPixels(shown(r)), 0);
}

// The sample room, still, without the viewport denoiser: after 1.5 s at rest its accumulation
// restarts at the resting path depth; the picture stays as it was until the new accumulation has the
// samples of the old one, and then shows the new one. A movement during the hold shows at once.
TEST(WholeFrames, ThePictureStaysOverTheRestingDepthRestartUntilTheNewAccumulationCatchesUp) {
  TestClock clock;
  const fs::path folder = testFolder("whole-frames-room");
  fs::remove_all(folder);
  testsupport::samplePackageManifest().writeFolder(folder);
  std::ifstream in(folder / "scene" / "project.ostudio", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const ProjectSettings project = parseStudioProject(text.str(), folder / "scene" / "project.ostudio");
  const Asset asset(folder / "scene" / "scene.olr");
  Renderer r(nullptr, asset, test_support::builtKernelPath(), 96, 54);
  r.enableEmitterSampling(asset, false, true, true, false);
  LightingSettings lighting = project.lighting;
  lighting.fieldOfView = project.cameras[0].fieldOfView;
  const CameraState camera = project.cameras[0].view;
  ASSERT_FALSE(r.denoiserEnabled());

  LogLines log;
  std::vector<unsigned char> before;
  std::uint32_t samplesBefore = 0;
  for (int frame = 0; frame < 40 && samplesBefore == 0; ++frame) {
    clock.advance(std::chrono::milliseconds(100));
    const std::vector<unsigned char> previous = frame == 0 ? std::vector<unsigned char>{} : shown(r);
    const std::uint32_t count = r.accumulation().sampleCount();
    r.draw(camera, {0, 0, 0}, lighting);
    if (!log.find("ACCUM RESTART reason=host-edit-depth").empty()) {
      before = previous;
      samplesBefore = count;
    }
  }
  ASSERT_GE(samplesBefore, 8u) << "the rest restarts at the resting depth after 1.5 s";
  EXPECT_EQ(shown(r), before) << "the restart's frame shows the old picture";
  int held = 1;
  while (r.accumulation().sampleCount() < samplesBefore) {
    clock.advance(std::chrono::milliseconds(100));
    r.draw(camera, {0, 0, 0}, lighting);
    if (r.accumulation().sampleCount() >= samplesBefore) break;
    EXPECT_EQ(shown(r), before) << "sample " << r.accumulation().sampleCount() << " of " << samplesBefore;
    ++held;
  }
  EXPECT_EQ(held, static_cast<int>(samplesBefore) - 1);
  EXPECT_NE(shown(r), before) << "caught up: the new accumulation shows";

  // Again after a movement: a movement during the hold is shown at once.
  CameraState moved = camera;
  moved.azimuth += 0.05f;
  log.lines.clear();
  for (int frame = 0; frame < 40 && log.find("ACCUM RESTART reason=host-edit-depth").empty(); ++frame) {
    clock.advance(std::chrono::milliseconds(100));
    r.draw(moved, {0, 0, 0}, lighting);
  }
  ASSERT_NE(r.restingFrames().heldSamples(), 0u);
  const std::vector<unsigned char> holding = shown(r);
  moved.azimuth += 0.05f;
  clock.advance(std::chrono::milliseconds(100));
  r.draw(moved, {0, 0, 0}, lighting);
  EXPECT_EQ(r.restingFrames().heldSamples(), 0u);
  EXPECT_NE(shown(r), holding);
}

}  // namespace

}  // namespace whole_frames_test
