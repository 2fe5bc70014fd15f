// The selection's lines of a frame: the read-back of the frame's pick, and the present copy of a frame
// with the selection outline drawn on the way (see selection_outline.h).

#include <cmath>
#include <cstring>

#include "gpu/failure.h"
#include "kernels/camera_lens.h"
#include "kernels/panorama.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

// A null source stands for the ray output. The context carries the frame's sizes and quality flag
// by value, while the top levels, scene updates, buffer creation and bounds go in as callbacks, so
// their cost arises only if selection_ calls them. The callbacks capture this and the context is a
// local, so neither may be kept past this call.
void Renderer::recordPresentCopy(ID3D12Resource* destination, bool forceMask, ID3D12Resource* source) {
  if (!source) source = rayOutput.Get();
  OutlineCopyContext context;
  context.device = device.Get();
  context.list = commandList.Get();
  context.kernelFolder = &kernelSets_.folder();
  context.outputWidth = outputWidth();
  context.outputHeight = outputHeight();
  context.highQualityFrame = request_.highQualityFrame;
  // Fetches both pointers at the moment of the call, so a call made after recordSceneUpdates gets
  // the top levels that are current then.
  context.topLevels = [this] {
    return std::array<ID3D12Resource*, 2>{accelerationScenes.staticTopLevel(), accelerationScenes.dynamicTopLevel()};
  };
  context.recordSceneUpdates = [this] { recordLiveAccelerationUpdates(); };
  context.createBuffer = [this](ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                                D3D12_RESOURCE_STATES state, bool uav, const char* label, std::source_location at) {
    createBuffer(out, size, heapType, state, uav, label, at);
  };
  context.visibleBounds = [this](const std::vector<InstanceRange>& ranges, std::array<float, 3>& lo,
                                 std::array<float, 3>& hi) { return instanceBounds(ranges, true, lo, hi); };
  selection_.recordPresentCopy(context, destination, forceMask, source);
}

void Renderer::readSelection(FrameDecisions& frame) {
  // These start values read as a miss: with no readback buffer words[0] stays kNoPixel, and the
  // negative depth fails the hit test as well.
  std::array<std::uint32_t, 4> words{kernels::kNoPixel, kernels::kNoPixel, kernels::kNoPixel, kernels::kNoPixel};
  float depth = -1.0f;
  if (traceBindings_.pixelReadback()) {
    const D3D12_RANGE range{0, kernels::kPickResultBytes};
    void* mapped = nullptr;
    throwIfFailed(traceBindings_.pixelReadback()->Map(0, &range, &mapped), "Selection readback");
    // The result is four 32-bit words followed by the depth as a float at byte 16.
    std::memcpy(words.data(), mapped, 16);
    std::memcpy(&depth, static_cast<const unsigned char*>(mapped) + 16, 4);
    // The empty range tells Direct3D that the CPU changed nothing in the buffer.
    const D3D12_RANGE written{0, 0};
    traceBindings_.pixelReadback()->Unmap(0, &written);
  }
  const std::uint32_t pickPixel = selection_.pickPixel();
  // The column sits in the low 16 bits and the row in the high 16: 0x00640190 gives x = 400 and y
  // = 100.
  const std::uint32_t x = pickPixel & 0xFFFFu, y = pickPixel >> 16;
  if (frame.navigationPick) {
    const bool hit = words[0] != kernels::kNoPixel && std::isfinite(depth) && depth > 0.0f;
    std::array<float, 3> point{};
    if (hit) {
      const FrameCamera& cam = frameCameraState_.frameCamera();
      const auto [outW, outH] = frameOutputSize();
      const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(outW);
      const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(outH);
      if (frame.panoramaMode != 0) {
        const PanoramaRay ray = panoramaRay(frame.settings, u, v, cam.eye, cam.forward,
                                            cam.right, cam.up);
        // The depth is counted from the origin that panoramaRay returned, not from cam.eye.
        for (int i = 0; i < 3; ++i) point[i] = ray.origin[i] + ray.direction[i] * depth;
      } else {
        // On the ray the pixel was traced with: the pixel (its centre added by pixelWorldPoint) moved by the
        // frame's sub-pixel jitter, as the depth was measured.
        point = pixelWorldPoint(frame.settings, cam.eye, cam.forward, cam.right,
                                cam.up, cam.tanHalfFov, cam.aspect,
                                static_cast<float>(x) + accumulation_.frameJitter()[0],
                                static_cast<float>(y) + accumulation_.frameJitter()[1],
                                static_cast<float>(outW), static_cast<float>(outH), depth);
      }
    }
    // A miss is answered too, with the point left at zero, so the point means something only when
    // hit is true.
    selection_.answerGpuPick(hit, point);
  } else if (selection_.recordSelection(words, depth)) {
    accumulation_.dropHistory();
  }
}
