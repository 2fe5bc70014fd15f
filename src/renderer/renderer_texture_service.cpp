// The frame's texture-service steps: the settings worked out before every frame, the service's update
// recorded before the trace, its feedback readback after the kernels, and after the blocking submit the
// feedback read (which runs the scheduler), the wait of high-quality frames and the settled line.

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"
#include "renderer/texture_service_settings.h"
#include "textures/texture_service.h"
#include "textures/texture_streamer.h"

namespace {

constexpr std::uint32_t kServiceWaitMs = 600000;

}  // namespace

void Renderer::configureTextureService(const FrameDecisions& frame) {
  TextureServiceInputs in;
  in.highQualityFrame = frame.highQuality;
  in.adaptiveEnabled = adaptiveEnabled_;
  in.adaptive = adaptiveSettings_;
  in.dedicatedVideoMemory = dedicatedVideoMemory;
  if (textureStreamer) in.streamer = TextureStreamerMemory{textureStreamer->heapBytes(), textureStreamer->memoryCapBytes};
  const TextureServiceSettings s = textureServiceSettings(in);
  texsvc::Service& service = *textureService;
  service.setHighQuality(s.highQuality);
  service.setUnlimitedUploads(s.unlimitedUploads);
  service.setResolutionCap(s.resolutionCap);
  service.setBudget(s.budget);
  service.setMemoryCap(s.memoryCap);
}

void Renderer::updateTextureService(FrameDecisions& frame) {
  if (!textureService || !frame.recording) return;
  configureTextureService(frame);
  textureService->update(commandList.Get());
  if (textureService->improvedLevels() != 0) frame.texturesImproved = true;
}

void Renderer::recordTextureServiceFeedback(const FrameDecisions& frame) {
  if (textureService && frame.recording) textureService->recordFeedbackReadback(commandList.Get());
}

void Renderer::finishTextureService(const FrameDecisions& frame) {
  if (!textureService || !frame.recording) return;
  texsvc::Service& s = *textureService;
  s.readFeedback();
  if (frame.highQuality) s.submitAndWait(kServiceWaitMs);
  if (texsvcSettledLogged || !s.isIdle() || s.outstandingRequests() != 0 || s.stats().pending != 0) return;
  texsvcSettledLogged = true;
  const double ms = std::chrono::duration<double, std::milli>(platform::steadyNow() - textureServiceStartTime).count();
  platform::writeLogLine("TEXSVC SETTLED ms=" + platform::formatFixed(ms, 1) + " " + s.logStats());
}
