#pragma once

// The frame's camera and what the renderer keeps of it between frames: the start and time step of the
// last frame, the scene changes this frame made (light buffer rebuilt, material table uploaded), the
// world offset last applied, the previous frame's camera with the count and time of camera changes and
// the count the shown image belongs to, the frame camera and panorama mode, and the view-projection
// matrices of this frame and the previous one.
//
// Threads: the thread that draws; no locks.
//
// Guarantees: the change count grows by one for every frame whose camera differs from the previous
// frame's (every camera differs from "none yet"), and the change time is that frame's start; the time
// step is 16.6 ms on the first frame, else the time since the previous start within 1..250 ms; the scene
// change flags are cleared by every frame start; the previous matrix is valid only after a frame ended
// (and until it is dropped), and then it is the matrix that frame used.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "documents/camera_state.h"

// The camera of the frame (the first 64 bytes of the frame constants).
struct FrameCamera {
  std::array<float, 3> eye{};
  std::array<float, 3> forward{};
  std::array<float, 3> right{};
  std::array<float, 3> up{};
  float tanHalfFov = 0.0f;
  float aspect = 1.0f;
};

class FrameCameraState {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A frame starts at start with this panorama mode: the time step is worked out and the scene change
  // flags are cleared. Returns the time step in ms.
  double startFrame(TimePoint start, std::int32_t panoramaMode);
  // This frame rebuilt the light buffer / uploaded a material table.
  void noteLightsRebuilt() { lightsRebuilt_ = true; }
  void noteMaterialsUploaded() { materialsUploaded_ = true; }

  // The world offset of the frame: when it differs from the one last applied in any component
  // (unordered compares count as different) it replaces it, and the answer is the change (old - new).
  std::optional<std::array<float, 3>> moveWorldOffset(const std::array<float, 3>& offset);

  // The camera of the frame that started at start: true when it differs from the previous frame's (then
  // the change is counted at that time); it becomes the previous camera.
  bool noteCamera(const CameraState& camera, TimePoint start);
  // A normal present showed the image of the current camera.
  void notePresented() { presentedCameraCount_ = cameraChangeCount_; }
  // The image shown belongs to this camera count (an idle image's generation).
  void noteShownGeneration(std::uint64_t generation) { presentedCameraCount_ = generation; }

  // The frame camera, and the view-projection matrix made from it.
  void useFrameCamera(const FrameCamera& camera) { frameCamera_ = camera; }
  void useViewProjection(const std::array<float, 16>& matrix) { currentViewProjection_ = matrix; }
  // The frame ended with these frame flags: its matrix becomes the previous one.
  void endFrame(std::uint32_t frameFlags);
  // The history of the previous matrix is no longer valid (reset, denoiser change, live edit).
  void dropPreviousMatrix() { previousMatrixValid_ = false; }

  TimePoint lastFrameStart() const { return lastFrameStart_; }
  double frameTimeStep() const { return frameTimeStep_; }
  bool lightsRebuilt() const { return lightsRebuilt_; }
  bool materialsUploaded() const { return materialsUploaded_; }
  const std::array<float, 3>& worldOffset() const { return worldOffset_; }
  const CameraState& lastCamera() const { return lastCamera_; }
  bool haveLastCamera() const { return haveLastCamera_; }
  // The camera differs from the previous frame's (or there was none).
  bool cameraDiffers(const CameraState& camera) const;
  std::uint64_t cameraChangeCount() const { return cameraChangeCount_; }
  double cameraChangeTimeMs() const { return cameraChangeTimeMs_; }
  std::uint64_t presentedCameraCount() const { return presentedCameraCount_; }
  const FrameCamera& frameCamera() const { return frameCamera_; }
  std::int32_t panoramaModeOfFrame() const { return panoramaModeOfFrame_; }
  bool previousMatrixValid() const { return previousMatrixValid_; }
  const std::array<float, 16>& previousViewProjection() const { return previousViewProjection_; }
  const std::array<float, 16>& currentViewProjection() const { return currentViewProjection_; }
  std::uint32_t previousFrameFlags() const { return previousFrameFlags_; }

 private:
  TimePoint lastFrameStart_{};
  double frameTimeStep_ = 16.6;
  bool lightsRebuilt_ = false;
  bool materialsUploaded_ = false;
  std::array<float, 3> worldOffset_{};
  CameraState lastCamera_;
  bool haveLastCamera_ = false;
  std::uint64_t cameraChangeCount_ = 0;
  double cameraChangeTimeMs_ = 0.0;
  std::uint64_t presentedCameraCount_ = 0;
  FrameCamera frameCamera_;
  std::int32_t panoramaModeOfFrame_ = 0;
  bool previousMatrixValid_ = false;
  std::array<float, 16> previousViewProjection_{};
  std::array<float, 16> currentViewProjection_{};
  std::uint32_t previousFrameFlags_ = 0;
};
