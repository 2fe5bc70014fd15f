#pragma once

// The sample room as the player draws it: the switches the player sets on a loaded scene and on every
// drawing turn (hidden, balanced quality, no video export), its device on `threads` threads, and a
// view that orbits a little every frame.

#include <cstdint>
#include <memory>
#include <string>

#include "app/quality_presets.h"
#include "gpu/adaptive_settings.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "renderer/process_switches.h"
#include "sample_room.h"

namespace bench {

// The orbit of a moving frame: 0.024 rad, 4 pixels of a drag.
constexpr float kOrbitPerFrame = 0.024f;

struct PlayerRoom {
  std::unique_ptr<SampleRoom> room;
  Renderer* renderer = nullptr;
  int frame = 0;

  // atFloor: the governor aims at 240 frames a second, so it holds the trace at its floor on any
  // machine. spec: the scene to draw instead of the sample's.
  PlayerRoom(const std::string& name, std::uint32_t width, std::uint32_t height, std::uint32_t threads,
             bool atFloor = false, bool denoiser = true, const testsupport::ScenePackageSpec* spec = nullptr) {
    platform::setEnvironment("HALVANE_CPU_DEVICE_THREADS", platform::formatUInt(threads));
    room = std::make_unique<SampleRoom>(name, width, height, spec);
    setCausticsEnabled(room->project.caustics);
    renderer = room->renderer.get();
    Renderer& r = *renderer;
    r.ensureSamplerKernels(true);
    AdaptiveSettings adaptive = readAdaptiveSettings();
    if (atFloor) adaptive.targetFps = 240.0f;
    r.setAdaptiveSettings(adaptive);
    r.setAdaptiveEnabled(true);
    FrameRequest request;
    request.interactivePerformance = true;
    request.navigationLightCacheGate = true;
    request.playerMode = true;
    request.playerPresentation = true;
    request.qualityTier = player::qualityPreset(1).rendererTier;
    request.interactiveUpscaling = true;
    request.frameGuard = false;
    r.setFrameRequest(request);
    r.setExposureMeterEnabled(room->project.autoExposure);
    r.setDenoiserEnabled(denoiser);
  }
  // The view `frames` orbit steps on from the start.
  CameraState orbitAt(int frames) const { return orbitCamera(room->camera, kOrbitPerFrame * static_cast<float>(frames)); }
  // One frame of the orbit.
  void draw() {
    renderer->draw(orbitAt(frame), {0, 0, 0}, room->lighting);
    ++frame;
  }
};

}  // namespace bench
