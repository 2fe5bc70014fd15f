// The end of the frame: the submit and wait, the governor's step, "FRAME LONG", the pick readback,
// the timing record and the present statistics.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "kernels/camera_lens.h"
#include "renderer/frame_decisions.h"
#include "kernels/panorama.h"
#include "renderer/pick_exchange.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_frame_end_local {

double msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace renderer_frame_end_local
}  // namespace

void Renderer::finishFrame(FrameDecisions& frame) {
  using namespace renderer_frame_end_local;
  // 1. The pick result copy.
  const bool pickPending = pickPixel != kernels::kNoPixel;
  if (frame.recording && pickPending && accumulationBufferB) {
    if (!pixelReadback) {
      createBuffer(pixelReadback, kernels::kPickResultBytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST,
                   false, "pixel readback");
    }
    uavBarrier(accumulationBufferB.Get());
    transitionResource(accumulationBufferB.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    const std::uint64_t offset =
        std::uint64_t{frame.traceWidth} * frame.traceHeight * kernels::kAccumulationPixelBytes;
    commandList->CopyBufferRegion(pixelReadback.Get(), 0, accumulationBufferB.Get(), offset, kernels::kPickResultBytes);
    transitionResource(accumulationBufferB.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }

  // 3. Timestamp 5; 5. the submit.
  const auto beforeSubmit = platform::steadyNow();
  if (frame.recording) {
    if (timestampQueries) commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 5);
    submitAndWait();
  }
  const auto afterWait = platform::steadyNow();
  frame.beforeSubmitMs = msBetween(frame.start, beforeSubmit);
  frame.gpuWaitMs = msBetween(beforeSubmit, afterWait);
  const double elapsed = msBetween(frame.start, afterWait);

  // 6. Governor; 7. "FRAME LONG".
  if (frame.recording) finishGovernor(frame, elapsed);  // without a device nothing is traced to govern
  if (elapsed >= 250.0 && !frame.highQuality && frameClock.takeLongLine()) {
    const char* kind = frame.idle ? "idle" : frame.governedMoving ? "moving" : "still";
    platform::writeLogLine(
        "FRAME LONG ms=" + platform::formatInt(static_cast<std::int64_t>(elapsed)) + " kind=" + kind +
        " trace=" + platform::formatUInt(frame.traceWidth) + "x" + platform::formatUInt(frame.traceHeight) +
        " bands=" + platform::formatUInt(frame.idle || frame.resting ? idleBands.bandsThisFrame : 0) + "/" +
        platform::formatUInt(frame.idle || frame.resting ? idleBands.bandCount : 0) + " fog=" + (fogKernelsOn ? "1" : "0") +
        " before_submit_ms=" + platform::formatInt(static_cast<std::int64_t>(frame.beforeSubmitMs)) +
        " gpu_wait_ms=" + platform::formatInt(static_cast<std::int64_t>(frame.gpuWaitMs)));
  }

  // 13. The selection readback.
  if (pickPending) readSelection(frame);

  // 15. Frame time; 16. idle frames; 17. the present statistics.
  const double frameMs = msBetween(frame.start, platform::steadyNow());
  if (frame.highQuality && !frame.hqBanded && sampleCount > 1 && frame.traceHeight != 0) {
    hqRowMs = frameMs / frame.traceHeight;
  }
  frameClock.endFrame(frameMs, frame.beforeSubmitMs, frame.gpuWaitMs, coreVariant);
  finishGuardedFrame(frame, frameMs);
  if (frame.idle) {
    finishIdleFrame(frame, frameMs);
    return;
  }
  presentedCameraCount = cameraChangeCount;
  const double nowMs = std::chrono::duration<double, std::milli>(platform::steadyNow().time_since_epoch()).count();
  frameClock.countPresent(nowMs);
}

void Renderer::readSelection(FrameDecisions& frame) {
  std::array<std::uint32_t, 4> words{kernels::kNoPixel, kernels::kNoPixel, kernels::kNoPixel, kernels::kNoPixel};
  float depth = -1.0f;
  if (pixelReadback) {
    const D3D12_RANGE range{0, kernels::kPickResultBytes};
    void* mapped = nullptr;
    throwIfFailed(pixelReadback->Map(0, &range, &mapped), "Selection readback");
    std::memcpy(words.data(), mapped, 16);
    std::memcpy(&depth, static_cast<const unsigned char*>(mapped) + 16, 4);
    const D3D12_RANGE written{0, 0};
    pixelReadback->Unmap(0, &written);
  }
  const std::uint32_t x = pickPixel & 0xFFFFu, y = pickPixel >> 16;
  if (frame.navigationPick) {
    PickExchange& pick = pickExchange();
    const bool hit = words[0] != kernels::kNoPixel && std::isfinite(depth) && depth > 0.0f;
    std::array<float, 3> point{};
    if (hit) {
      const auto [outW, outH] = frameOutputSize();
      const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(outW);
      const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(outH);
      if (frame.panoramaMode != 0) {
        const PanoramaRay ray = panoramaRay(frame.settings, u, v, frameCamera.eye, frameCamera.forward,
                                            frameCamera.right, frameCamera.up);
        for (int i = 0; i < 3; ++i) point[i] = ray.origin[i] + ray.direction[i] * depth;
      } else {
        // On the ray the pixel was traced with: the pixel (its centre added by pixelWorldPoint) moved by the
        // frame's sub-pixel jitter, as the depth was measured.
        point = pixelWorldPoint(frame.settings, frameCamera.eye, frameCamera.forward, frameCamera.right,
                                frameCamera.up, frameCamera.tanHalfFov, frameCamera.aspect,
                                static_cast<float>(x) + frameJitter[0], static_cast<float>(y) + frameJitter[1],
                                static_cast<float>(outW), static_cast<float>(outH), depth);
      }
    }
    pick.hit = hit;
    pick.position = point;
    pick.resultStamp = pick.requestStamp;
  } else {
    selectionResult.words = words;
    selectionResult.depth = std::isfinite(depth) ? depth : -1.0f;
    selectionResultValid = 1;
    ++selectionCount;
    if (selectionOutlineUnavailable) historyValid = false;
  }
  pickPixel = kernels::kNoPixel;
}
