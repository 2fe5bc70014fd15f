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
#include "renderer/renderer.h"

namespace {
namespace renderer_frame_end_local {

// Closes a frame: the pick copy joins the open command list, the list is submitted and waited for,
// and only then are results read and costs measured. Wall times counted from the frame's start
// feed the governor, the long-frame log line, the frame clock and the frame guard. Idle frames
// leave early through their own finishing step; the others are counted as presents.
double msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace renderer_frame_end_local
}  // namespace

void Renderer::finishFrame(FrameDecisions& frame) {
  using namespace renderer_frame_end_local;
  // 1. The pick result copy.
  const bool pickPending = selection_.pickPending();
  // The copy is recorded before the submit so that the wait below also covers it; the selection is
  // read only after that.
  if (frame.recording && pickPending && traceBindings_.accumulationBufferB()) {
    ID3D12Resource* pixelReadback = traceBindings_.ensurePixelReadback(bufferMaker());
    uavBarrier(traceBindings_.accumulationBufferB());
    transitionResource(traceBindings_.accumulationBufferB(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    // The pick record lies right behind the pixels: at 1920x1080 it starts after 2,073,600 of
    // them. Widening the first factor keeps the product in 64 bits.
    const std::uint64_t offset =
        std::uint64_t{frame.traceWidth} * frame.traceHeight * kernels::kAccumulationPixelBytes;
    commandList->CopyBufferRegion(pixelReadback, 0, traceBindings_.accumulationBufferB(), offset, kernels::kPickResultBytes);
    transitionResource(traceBindings_.accumulationBufferB(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }

  // 3. Timestamp 5; 5. the submit.
  const auto beforeSubmit = platform::steadyNow();
  if (frame.recording) {
    if (timestampQueries) commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 5);
    submitAndWait();
  }
  // Without recording nothing is submitted, so the wait comes out near zero.
  const auto afterWait = platform::steadyNow();
  frame.beforeSubmitMs = renderer_frame_end_local::msBetween(frame.start, beforeSubmit);
  frame.gpuWaitMs = renderer_frame_end_local::msBetween(beforeSubmit, afterWait);
  const double elapsed = renderer_frame_end_local::msBetween(frame.start, afterWait);

  // 6. Governor; 7. "FRAME LONG".
  if (frame.recording) finishGovernor(frame, elapsed);  // without a device nothing is traced to govern
  // The frame clock is asked last, so short or high-quality frames never reach it.
  if (elapsed >= 250.0 && !frame.highQuality && frameClock.takeLongLine()) {
    const char* kind = frame.idle ? "idle" : frame.governedMoving ? "moving" : "still";
    platform::writeLogLine(
        "FRAME LONG ms=" + platform::formatInt(static_cast<std::int64_t>(elapsed)) + " kind=" + kind +
        " trace=" + platform::formatUInt(frame.traceWidth) + "x" + platform::formatUInt(frame.traceHeight) +
        " bands=" + platform::formatUInt(frame.idle || frame.resting ? accumulation_.bands().bandsThisFrame : 0) + "/" +
        platform::formatUInt(frame.idle || frame.resting ? accumulation_.bands().bandCount : 0) + " fog=" + (kernelChoice_.familyOn(KernelChoice::Family::fog) ? "1" : "0") +
        " before_submit_ms=" + platform::formatInt(static_cast<std::int64_t>(frame.beforeSubmitMs)) +
        " gpu_wait_ms=" + platform::formatInt(static_cast<std::int64_t>(frame.gpuWaitMs)));
  }

  // 13. The selection readback.
  if (pickPending) readSelection(frame);

  // 15. Frame time; 16. idle frames; 17. the present statistics.
  const double frameMs = renderer_frame_end_local::msBetween(frame.start, platform::steadyNow());
  // Takes the cost per row from whole frames only, since a banded one need not trace every row:
  // 540 ms over 1080 rows gives 0.5 ms.
  if (frame.highQuality && !frame.hqBanded && accumulation_.sampleCount() > 1 && frame.traceHeight != 0) {
    kernelChoice_.noteHqRowCost(frameMs / frame.traceHeight);
  }
  frameClock.endFrame(frameMs, frame.beforeSubmitMs, frame.gpuWaitMs, kernelChoice_.coreVariant());
  // Resting frames pass through finishIdleFrame in here. A resting frame is never idle, so the
  // branch below does not finish it twice.
  finishGuardedFrame(frame, frameMs);
  if (frame.idle) {
    finishIdleFrame(frame, frameMs);
    return;
  }
  frameCameraState_.notePresented();
  // The steady clock's epoch is arbitrary: only differences between these values mean anything.
  const double nowMs = std::chrono::duration<double, std::milli>(platform::steadyNow().time_since_epoch()).count();
  frameClock.countPresent(nowMs);
}
