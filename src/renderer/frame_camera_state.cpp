// The frame's camera between frames: time step, camera changes, world offset and matrices.

#include "renderer/frame_camera_state.h"

#include "renderer/frame_rules.h"

// Compares each new start time, offset and camera with the stored one before replacing it, so
// every answer describes the step since the last frame. startFrame opens the frame and endFrame
// closes it: the matrix is copied there, so the frame's own view-projection must already be set.
double FrameCameraState::startFrame(TimePoint start, std::int32_t panoramaMode) {
  panoramaModeOfFrame_ = panoramaMode;
  const bool firstFrame = lastFrameStart_ == TimePoint{};
  frameTimeStep_ = frameTimeStepMs(firstFrame, std::chrono::duration<double, std::milli>(start - lastFrameStart_).count());
  lastFrameStart_ = start;
  lightsRebuilt_ = false;
  materialsUploaded_ = false;
  return frameTimeStep_;
}

std::optional<std::array<float, 3>> FrameCameraState::moveWorldOffset(const std::array<float, 3>& offset) {
  bool moved = false;
  for (int i = 0; i < 3; ++i) {
    if (!(offset[i] == worldOffset_[i])) moved = true;  // unordered compares count as different
  }
  if (!moved) return std::nullopt;
  std::array<float, 3> change{};
  // Taken before worldOffset_ is overwritten, or the change would always be zero: an offset going
  // from 10 to 4 gives 6.
  for (int i = 0; i < 3; ++i) change[i] = worldOffset_[i] - offset[i];
  worldOffset_ = offset;
  return change;
}

bool FrameCameraState::cameraDiffers(const CameraState& camera) const {
  return !haveLastCamera_ || !sameCameraState(camera, lastCamera_);
}

bool FrameCameraState::noteCamera(const CameraState& camera, TimePoint start) {
  const bool differs = cameraDiffers(camera);
  if (differs) {
    ++cameraChangeCount_;
    cameraChangeTimeMs_ = std::chrono::duration<double, std::milli>(start.time_since_epoch()).count();
  }
  // Stored even when nothing differed; cameraDiffers has to run first, since afterwards it would
  // compare the camera with itself.
  lastCamera_ = camera;
  haveLastCamera_ = true;
  return differs;
}

void FrameCameraState::endFrame(std::uint32_t frameFlags) {
  previousViewProjection_ = currentViewProjection_;
  previousMatrixValid_ = true;
  previousFrameFlags_ = frameFlags;
}
