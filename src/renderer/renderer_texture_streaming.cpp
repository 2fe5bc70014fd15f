// The frame's texture steps: the texture service's update and the streamer's policy members and
// residency update before the trace, the pre-pass of a high-quality still, the feedback copies at the
// end of the recording, and after the blocking submit the feedback reads, the streamer's policy step,
// the waits of high-quality frames and the settled lines.

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"
#include "renderer/texture_service_settings.h"
#include "textures/texture_service.h"
#include "textures/texture_streamer.h"

namespace {
namespace renderer_texture_streaming_local {

// The largest 64-bit value, used by high-quality frames and by the pre-pass drain.
constexpr std::uint64_t kNoByteLimit = ~std::uint64_t{0};
constexpr std::uint64_t kFrameByteLimit = 256ull << 20;
constexpr std::uint64_t kMovingByteLimit = 32ull << 20;
constexpr double kMovingWindowMs = 300.0;
// The pre-pass: at most 24 feedback frames, at least 4, ending after two in a row queued no load; a
// drain that applies nothing for three rounds in a row gives up.
constexpr std::uint32_t kPrepassMostFrames = 24;
constexpr std::uint32_t kPrepassLeastFrames = 4;
constexpr std::uint32_t kPrepassQuietFrames = 2;
constexpr std::uint32_t kDrainStallRounds = 3;
constexpr std::uint32_t kPrepassSeed = 0x7e570000u;
constexpr std::uint32_t kPrepassServiceWaitMs = 600000;

// Loads land in smaller portions while the view moves, unless HALVANE_NAV_DEFER_BACKGROUND begins with "0".
bool deferWhileMoving() {
  // The lambda runs on the first call only, so changing the variable later has no effect.
  static const bool defer = [] {
    const std::string value = platform::environmentString("HALVANE_NAV_DEFER_BACKGROUND", 16);
    return value.empty() || value[0] != '0';
  }();
  return defer;
}

// K3_TEXTURE_STREAMING_LOG exactly "1": a line per frame.
bool logEveryFrame() {
  static const bool on = platform::environmentString("K3_TEXTURE_STREAMING_LOG", 8) == "1";
  return on;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(platform::steadyNow() - start).count();
}

}  // namespace renderer_texture_streaming_local
}  // namespace

// High quality wins over everything, then recent movement, then the normal limit. Time is measured
// from the frame's start: 299 ms after the last movement still gives 32 MiB, 300 ms gives 256 MiB.
std::uint64_t Renderer::textureResidencyByteLimit(const FrameDecisions& frame) const {
  using namespace renderer_texture_streaming_local;
  if (frame.highQuality) return kNoByteLimit;
  const std::chrono::steady_clock::time_point lastMovingTime = traceSizeGovernor_.lastMovingTime();
  // A default time point means that no movement has been noted, so the small limit must not apply.
  if (deferWhileMoving() && lastMovingTime != std::chrono::steady_clock::time_point{}) {
    const double since = std::chrono::duration<double, std::milli>(frame.start - lastMovingTime).count();
    if (since < kMovingWindowMs) return kMovingByteLimit;
  }
  return kFrameByteLimit;
}

// Records the service's update first and the streamer's second, both into the frame's command
// list. Either can set texturesImproved and neither clears it. The streamer's policy members are
// set before updateResidencyMap, so that the update works with this frame's values.
void Renderer::updateStreamedTextures(FrameDecisions& frame) {
  if (frame.recording) {
    TextureServiceInputs in;
    in.highQualityFrame = frame.highQuality;
    in.adaptiveEnabled = adaptiveEnabled();
    in.adaptive = adaptiveSettings();
    in.dedicatedVideoMemory = dedicatedVideoMemory;
    if (sceneTextures_.updateService(commandList.Get(), in)) frame.texturesImproved = true;
  }
  texture_streaming::Streamer* const streamer = sceneTextures_.streamer();
  if (!streamer || !frame.recording) return;
  texture_streaming::Streamer& s = *streamer;
  const bool adaptive = traceSizeGovernor_.adaptiveOn();
  s.detailBoost = frame.highQuality ? 1 : 0;
  // With adaptive mode on but its reaction to video memory off, ordinary frames are unlimited as
  // well.
  s.unlimited = frame.highQuality || (adaptive && !adaptiveSettings().reactToVram);
  s.maxEdge = adaptive ? adaptiveSettings().textureLimit : 0;
  s.highQuality = frame.highQuality;
  if (s.updateResidencyMap(commandList.Get(), textureResidencyByteLimit(frame))) frame.texturesImproved = true;
}

// These copies must be in the list before it is submitted, because finishStreamedTextures reads
// their results after the submit.
void Renderer::recordTextureFeedback(const FrameDecisions& frame) {
  if (sceneTextures_.streamer() && frame.recording) sceneTextures_.streamer()->recordFeedbackCopy(commandList.Get());
  if (frame.recording) sceneTextures_.recordServiceFeedback(commandList.Get());
}

// Needs the frame's submit to have completed, since it reads feedback on the CPU. The service
// finishes first, and does so even when there is no streamer.
void Renderer::finishStreamedTextures(const FrameDecisions& frame) {
  using namespace renderer_texture_streaming_local;
  if (frame.recording) sceneTextures_.finishService(frame.highQuality);
  texture_streaming::Streamer* const streamer = sceneTextures_.streamer();
  if (!streamer || !frame.recording) return;
  texture_streaming::Streamer& s = *streamer;
  s.readFeedback(true);
  // A high-quality frame blocks until its requested loads are done, so a later residency update
  // can apply them.
  if (frame.highQuality) s.waitForLoads();
  double ms = 0.0;
  if (s.pollSettled(ms)) platform::writeLogLine("TEXTURE SETTLED ms=" + platform::formatFixed(ms, 1) + " " + s.logStats());
  if (logEveryFrame()) {
    platform::writeLogLine("TEXSTREAM frame samples=" + platform::formatUInt(accumulation_.sampleCount()) +
                           " improved=" + (frame.texturesImproved ? "1" : "0") +
                           " step=" + platform::formatUInt(s.improvedLevels) +
                           " restarts=" + platform::formatUInt(accumulation_.textureArrival().restarts) +
                           " blends=" + platform::formatUInt(accumulation_.textureArrival().caps) + " " + s.logStats());
  }
}

// A missing service or streamer reports 0 improved levels, so callers need no null checks.
TextureArrivalInputs Renderer::textureArrivalInputs() const {
  TextureArrivalInputs in;
  const texsvc::Service* service = sceneTextures_.service();
  const texture_streaming::Streamer* streamer = sceneTextures_.streamer();
  in.servicePendingUploads = service ? service->improvedLevels() : 0;
  in.streamer = streamer != nullptr;
  in.streamerStage = streamer ? streamer->improvedLevels : 0;
  in.streamingLevel = sceneTextures_.streamingLevel();
  in.softArrival = switches_.softTextureArrival;
  return in;
}

// Repeats the primary kernel to collect texture requests and loads the results before the still's
// real trace. Each pass submits, reads feedback, drains the loads and rebinds. On return the
// command list is open and bound again, ready for the frame to go on recording.
void Renderer::runTexturePrepass(FrameDecisions& frame) {
  using namespace renderer_texture_streaming_local;
  texture_streaming::Streamer* s = sceneTextures_.streamer();
  texsvc::Service* service = sceneTextures_.service();
  if (!frame.recording || !frame.highQuality || accumulation_.sampleCount() != 1 || (!s && !service) || !kernelChoice_.primaryKernel()) return;
  const auto start = platform::steadyNow();
  // Works on a copy so that the jitter, pick and denoiser changes never reach the frame's own
  // constants.
  kernels::FrameConstants copy = frameConstants;
  copy.frame.sampleCount = 1;
  copy.frame.pickPixel = kernels::kNoPixel;
  copy.frame.denoiserKind = 0;

  std::uint32_t frames = 0, quiet = 0, drains = 0;
  std::uint64_t loads = 0;
  // Tested after each pass. The quiet rule can end the loop after the fourth pass at the earliest,
  // and the small-request rule, which needs a streamer, after the sixth.
  const auto enough = [&] {
    if (frames >= kPrepassMostFrames || (quiet >= kPrepassQuietFrames && frames >= kPrepassLeastFrames)) return true;
    // Past five frames, a request below a hundredth of the budget is not worth another frame.
    return s && frames > 5 && s->requestedThisFrame * 100 < s->budgetTiles() * texture_streaming::kTileBytes;
  };
  do {
    // The modulo keeps the added index within 16 bits, and the seed's low 16 bits are zero, so
    // pre-pass indices stay between 0x7e570000 and 0x7e57ffff.
    copy.frame.jitterIndex = kPrepassSeed + (kernelChoice_.takePrepassIndex() % 65536);
    updateConstantBuffer(frameConstantBuffer.Get(), &copy, sizeof(copy));
    commandList->SetPipelineState(kernelChoice_.primaryKernel());
    recordTraceGrid(frame, &copy);
    if (s) s->recordFeedbackCopy(commandList.Get());
    if (service) service->recordFeedbackReadback(commandList.Get());
    // Blocks until the GPU is done; the feedback reads below depend on it.
    submitAndWait();
    std::uint64_t queued = 0;
    if (s) {
      s->readFeedback(true);
      queued = s->jobsQueued;
    }
    if (service) {
      service->readFeedback();
      queued += service->outstandingRequests();
      if (!service->submitAndWait(kPrepassServiceWaitMs))
        platform::writeLogLine("TEXSVC prepass wait timed out " + service->logStats());
    }
    loads += queued;
    ++frames;
    // A single queued load starts the quiet count again, so the quiet passes must be consecutive.
    quiet = queued != 0 ? 0 : quiet + 1;

    // Drain: every load queued lands before the next feedback frame.
    std::uint32_t stalled = 0;
    // Each round waits for loads, opens a new list and records their residency update. Every way
    // out leaves that list open with the last update not yet submitted; the next pass, or the
    // frame itself, carries it to the GPU.
    for (;;) {
      if (s) s->waitForLoads();
      resetCommandList();
      if (timestampQueries) {
        // Queries 0 and 1 are written again in every new list, so the last one submitted
        // determines their values and the earlier rounds do not count.
        commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 0);
        commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 1);
      }
      // Without a streamer one fresh list is enough, because the service's loads were already
      // waited for above.
      if (!s) break;
      // Sampled before the update, which may use up the finished loads and make a productive round
      // look stalled.
      const bool pending = s->hasFinishedLoads();
      s->updateResidencyMap(commandList.Get(), kNoByteLimit);
      if (s->isIdle()) break;
      stalled = pending ? 0 : stalled + 1;
      if (stalled >= kDrainStallRounds) {
        platform::writeLogLine("TEXTURE STREAMING prepass drain stalled " + s->logStats());
        break;
      }
      submitAndWait();
      // Drain rounds record no feedback copy, hence false here where the feedback passes use true.
      s->readFeedback(false);
      ++drains;
    }
    // Resetting a command list clears its root signature, heaps and other state, so the bindings
    // are recorded again before the next dispatch.
    recordBindings(frame, false);
  } while (!enough());
  platform::writeLogLine("TEXTURE STREAMING prepass frames=" + platform::formatUInt(frames) +
                         " drains=" + platform::formatUInt(drains) + " loads=" + platform::formatUInt(loads) +
                         " ms=" + platform::formatFixed(msSince(start), 1) + " streamer " +
                         (s ? s->logStats() : std::string("none")) + " service " +
                         (service ? service->logStats() : std::string("none")));
}
