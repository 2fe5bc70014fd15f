// The frame's steps around the trace for the light cache and the NEE visibility cache: the begin
// passes before it (with the bindings recorded again after the NEE visibility begin pass) and the
// resolve passes after it.

#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

void Renderer::recordCacheBeginPasses(FrameDecisions& frame) {
  if (!frame.recording) return;
  frame.neeVisibilityOn = neeVisibilityActive(frame);
  if (frame.neeVisibilityOn) frame.optionWord |= kernels::kOptionNeeVisibility;
  if (frame.lightCacheOn) recordLightCacheBegin(frame.settings.exposure);
}

void Renderer::recordNeeVisibilityBegin(FrameDecisions& frame) {
  // The cache starts over with the first sample of an accumulation (a banded sample: with its first band).
  if (!frame.neeVisibilityOn || sampleCount != 1 || (frame.banded() && frame.bandFirstRow != 0)) return;
  updateNeeVisibilityConstants(true, 0);
  recordBindings(frame, false);
}

void Renderer::recordCacheResolvePasses(FrameDecisions& frame) {
  if (!frame.recording) return;
  if (!frame.lightCacheOn && !frame.neeVisibilityOn) return;
  if (frame.lightCacheOn) recordLightCacheResolve(frame.settings.exposure);
  if (frame.neeVisibilityOn) updateNeeVisibilityConstants(false, 1);
  // The passes after these (the idle display, the present copy) read the frame's shared bindings.
  recordBindings(frame, false);
}
