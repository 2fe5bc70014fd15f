// Frame generation of the renderer: the supported multiplier and the frame's decision; the feature
// and its textures for the current sizes, the generated images of a frame (evaluated from the output
// image and the DLSS Ray Reconstruction depth and motion inputs), their present copies into the next
// ring slot and the job; the hand-over of a frame's job to the presenter with its direct-present
// fall-back, the release of everything frame generation holds, and the present staging textures
// through which the UI thread presents (taking presenting back from the presenter first); and the
// capture of two jobs as image files.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "denoise/denoiser_frame_rules.h"
#include "denoise/frame_generation.h"
#include "denoise/ngx_pin.h"
#include "denoise/ngx_status.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/image_encoding.h"
#include "renderer/renderer.h"
#include "renderer/view_projection.h"

namespace {
namespace renderer_frame_generation_local {

double msOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The DLSS Ray Reconstruction guides the evaluation reads (of colour, diffuse albedo, specular albedo,
// normals and roughness, depth, motion, specular hit distance).
constexpr std::size_t kDepthGuide = 4, kMotionGuide = 5;
// The jobs whose images the capture keeps.
constexpr std::uint64_t kFirstCapturedJob = 120, kLastCapturedJob = 121;

}  // namespace renderer_frame_generation_local
}  // namespace

std::int32_t Renderer::frameGenerationSupported() const {
  static const std::int32_t variable = frameGenerationSupportFromText(platform::environmentValue("HALVANE_FRAME_GENERATION_SUPPORT"));
  const bool ready = isNgxReady();
  const NgxStatus status = ready ? ngxStatus() : NgxStatus{};
  return supportedFrameGenerationMultiplier(variable, ready, status.fgAvailable, status.fgMaxMultiplier, dlssRrAvailability());
}

void Renderer::submitFrameGenerationJob() {
  if (!frameGeneration->jobReady()) return;
  // 1 to 4. The times, the smoothed render interval and the job's present settings.
  frameGeneration->forgetJob();
  frameGeneration->pace(perfCounterMs(), request_.highQualityFrame, request_.vsync, presenter_.tearingSupported());
  // 5. The presenter, made on the first job; without one the rendered image is presented directly.
  if (!frameGeneration->ensurePresenter({device.Get(), presentQueue.Get(), presenter_.swapChain(),
                                         presenter_.backBuffer(0), presenter_.backBuffer(1),
                                         presenter_.frameLatencyHandle()})) {
    const FrameGenerationJob& job = frameGeneration->job();
    ID3D12Resource* rendered = job.images[static_cast<std::size_t>(std::max(job.count, 1) - 1)];
    resetCommandList();
    ID3D12Resource* staging = presentThroughStaging();
    if (staging && rendered) d3d12::copyImage(commandList.Get(), staging, D3D12_RESOURCE_STATE_COMMON, rendered);
    submitAndWait();
    presentFrame("Present");
    return;
  }
  // 6. The capture.
  captureFrameGenerationJob();
  // 7. The alpha check of the job's images.
  if (presenter_.alphaCheckDue()) {
    const FrameGenerationJob& job = frameGeneration->job();
    for (std::int32_t i = 0; i < job.count; ++i) {
      checkPresentAlpha(i + 1 == job.count ? "FG rendered" : "FG generated", job.images[static_cast<std::size_t>(i)],
                        D3D12_RESOURCE_STATE_COMMON);
    }
  }
  // 8. The composition size and the pose check.
  resizeSwapChain();
  checkPresentPose("FG job");
  // 9, 10. The presenter presents from here on.
  presenter_.rearmLatencyWait();
  frameGeneration->submit();
  // 11. The present watch, once per new sample of the presenter.
  if (presenter_.watchOn()) {
    if (const auto sample = frameGeneration->newPresentSample()) watchPresent(sample->newest, sample->shown, sample->valid);
  }
}

void Renderer::releaseFrameGeneration() { frameGeneration->release(); }

ID3D12Resource* Renderer::presentThroughStaging() {
  // 1. The UI thread presents again once the presenter is idle.
  if (frameGeneration->takePresentingBack()) presenter_.rearmLatencyWait();
  if (!presenter_.swapChain() || !presenter_.backBuffer(0) || !presentQueue) return nullptr;
  // 2. The present fence on first use; 3, 4. the staging texture of the slot once its last present is done.
  if (!presentFence) {
    ComPtr<ID3D12Device> owner;
    throwIfFailed(presentQueue->GetDevice(IID_PPV_ARGS(owner.GetAddressOf())), "Present staging texture");
    throwIfFailed(owner->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(presentFence.GetAddressOf())),
                  "Present fence");
  }
  return presenter_.prepareStaging(presentQueue.Get(), presentFence.Get());
}

// --- The frame's decision and step -------------------------------------------------------------------

void Renderer::decideFrameGeneration(const FrameDecisions& frame) {
  FrameGenerationFrameInfo info;
  info.viewportSession = frameGeneration->settings().viewportSession;
  info.supportedMultiplier = frameGeneration->failed() ? 0 : frameGenerationSupported();
  info.dlssRrCarried = frame.dlssRr;
  info.finalRender = frame.highQuality;
  info.idleImageShown = frame.idle;
  info.specialFrame = frame.panoramaMode != 0;
  info.cameraMoving = frame.cameraMoved;
  info.stillMs = renderer_frame_generation_local::msOf(platform::steadyNow().time_since_epoch()) - frameCameraState_.cameraChangeTimeMs();
  info.historyReset = frame.resetHistoryForSettings || frame.traceSizeChanged;
  info.cameraCut = frame.bigMove;
  info.frameTimeMs = frameCameraState_.frameTimeStep();
  info.minimumFrameRate = frameGenerationMinimumFps();
  frameGeneration->decide(info);
}

bool Renderer::frameGenerationReady() const {
  return frameGeneration->ready(dlssRrRenderSize()[0], dlssRrRenderSize()[1]);
}

bool Renderer::ensureFrameGeneration(std::int32_t generated) {
  if (frameGeneration->failed()) return false;
  FrameGenerationTargets t;
  t.device = device.Get();
  t.list = commandList.Get();
  t.output = rayOutput->GetDesc();
  t.outputWidth = outputWidth();
  t.outputHeight = outputHeight();
  t.renderWidth = dlssRrRenderSize()[0];
  t.renderHeight = dlssRrRenderSize()[1];
  t.supportedMultiplier = frameGenerationSupported();
  bool newFeature = false;
  const bool ok = frameGeneration->ensure(t, generated, newFeature);
  if (newFeature) traceSizeGovernor_.noteNewFeature();  // the frame guard takes this slow frame as a one-off
  return ok;
}

bool Renderer::updateFrameGeneration(const FrameGenerationFrame& frame) {
  // 1. A presenter that failed since the last frame ends frame generation.
  if (frameGeneration->presenterFailed()) return false;
  // 2.
  const std::int32_t n = std::max(frameGeneration->decision().generatedFrames, 0);
  if (!ensureFrameGeneration(n)) return false;
  // 3. The ring slot, once the presenter is done with it.
  const std::int32_t g = frameGeneration->claimRingSlot();
  // 4. The inputs readable by the evaluation.
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  ID3D12Resource* depth = rr ? rr->guide(renderer_frame_generation_local::kDepthGuide) : nullptr;
  ID3D12Resource* motion = rr ? rr->guide(renderer_frame_generation_local::kMotionGuide) : nullptr;
  uavBarrier(nullptr);
  ID3D12Resource* inputs[] = {rayOutput.Get(), depth, motion};
  std::vector<D3D12_RESOURCE_BARRIER> barriers;
  for (ID3D12Resource* r : inputs) {
    if (!r) continue;
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition = {r, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                    D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE};
    barriers.push_back(b);
  }
  commandList->ResourceBarrier(static_cast<UINT>(barriers.size()), barriers.data());
  // 5, 6. The evaluations.
  const bool evaluated = frameGeneration->evaluate(commandList.Get(), rayOutput.Get(), depth, motion, frame);
  // 7. The inputs back, and the renderer's heap and root signature (the runtime sets its own).
  for (D3D12_RESOURCE_BARRIER& b : barriers) std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
  commandList->ResourceBarrier(static_cast<UINT>(barriers.size()), barriers.data());
  ID3D12DescriptorHeap* heaps[] = {uavHeap.Get()};
  commandList->SetDescriptorHeaps(1, heaps);
  commandList->SetComputeRootSignature(kernelSets_.rootSignature());
  if (!evaluated) return false;
  // 8. The present copies into ring slot g.
  uavBarrier(nullptr);
  for (std::int32_t i = 0; i < n; ++i) {
    recordPresentCopy(frameGeneration->presented(g, i), i == 0 && frame.outlineMask, frameGeneration->generated(i));
  }
  recordPresentCopy(frameGeneration->presented(g, n), n == 0 && frame.outlineMask, rayOutput.Get());
  // 9. The job.
  frameGeneration->makeJob(g, n);
  return true;
}

// --- Capture ----------------------------------------------------------------------------------------

namespace {
namespace renderer_frame_generation_local {

struct CaptureState {
  std::filesystem::path folder;
  std::uint64_t jobs = 0;
  std::vector<std::pair<std::filesystem::path, FloatImage>> pending;
};

CaptureState& captureState() {
  static CaptureState state = [] {
    CaptureState s;
    const std::optional<std::string> value = platform::environmentValue("HALVANE_FG_CAPTURE");
    if (value && platform::utf16Length(*value) <= 259) s.folder = std::filesystem::path(*value);
    return s;
  }();
  return state;
}

}  // namespace renderer_frame_generation_local
}  // namespace

void Renderer::captureFrameGenerationJob() {
  renderer_frame_generation_local::CaptureState& capture = renderer_frame_generation_local::captureState();
  // 1, 2.
  const FrameGenerationJob& job = frameGeneration->job();
  if (capture.folder.empty() || job.count < 2) return;
  const std::uint64_t counter = ++capture.jobs;
  if (counter != renderer_frame_generation_local::kFirstCapturedJob &&
      counter != renderer_frame_generation_local::kLastCapturedJob)
    return;
  // 3.
  std::filesystem::create_directories(capture.folder);
  // 4. Each image read back as RGB floats.
  const std::uint32_t w = outputWidth(), h = outputHeight();
  for (std::int32_t i = 0; i < job.count; ++i) {
    ID3D12Resource* image = job.images[static_cast<std::size_t>(i)];
    const D3D12_RESOURCE_DESC desc = image->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    UINT64 total = 0;
    device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
    ComPtr<ID3D12Resource> readback;
    createBuffer(readback, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false);
    resetCommandList();
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition = {image, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COMMON,
                    D3D12_RESOURCE_STATE_COPY_SOURCE};
    commandList->ResourceBarrier(1, &b);
    D3D12_TEXTURE_COPY_LOCATION to{readback.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    to.PlacedFootprint = fp;
    D3D12_TEXTURE_COPY_LOCATION from{image, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
    commandList->ResourceBarrier(1, &b);
    submitAndWait();
    void* mapped = nullptr;
    throwIfFailed(readback->Map(0, nullptr, &mapped), "Frame generation capture");
    FloatImage pixels;
    pixels.width = w;
    pixels.height = h;
    pixels.channels = 3;
    pixels.pixels.resize(std::size_t{w} * h * 3);
    const auto* bytes = static_cast<const std::uint8_t*>(mapped) + fp.Offset;
    for (std::uint32_t y = 0; y < h && y < fp.Footprint.Height; ++y) {
      for (std::uint32_t x = 0; x < w && x < fp.Footprint.Width; ++x) {
        for (int c = 0; c < 3; ++c)
          pixels.pixels[(std::size_t{y} * w + x) * 3 + c] =
              bytes[std::size_t{y} * fp.Footprint.RowPitch + x * 4 + c] / 255.0f;
      }
    }
    readback->Unmap(0, nullptr);
    readback.Reset();
    const std::string name = "fg-" + platform::formatUInt(counter) + "-" + platform::formatInt(i) +
                             (i + 1 == job.count ? "-rendered.png" : "-generated.png");
    capture.pending.emplace_back(capture.folder / name, std::move(pixels));
  }
  // 5.
  platform::writeLogLine("FRAME GENERATION capture " + platform::formatUInt(counter) +
                         " frames=" + platform::formatInt(job.count));
  // 6. All images of both jobs, in order.
  if (counter == renderer_frame_generation_local::kLastCapturedJob) {
    for (const auto& [path, image] : capture.pending) writeImageFile(path, image, 8);
    capture.pending.clear();
  }
}

// --- In the frame -------------------------------------------------------------------------------------

void Renderer::recordFrameGenerationOrPresentCopy(const FrameDecisions& frame) {
  if (frameGeneration->startFrame(frame.idle, dlssRrRenderSize()[0], dlssRrRenderSize()[1])) {
    const FrameCamera& cam = frameCameraState_.frameCamera();
    const Vec3f eye{cam.eye[0], cam.eye[1], cam.eye[2]};
    const Vec3f forward{cam.forward[0], cam.forward[1], cam.forward[2]};
    const Vec3f up{cam.up[0], cam.up[1], cam.up[2]};
    const ViewProjection vp = viewProjectionMatrices(eye, forward, up, cam.tanHalfFov, cam.aspect);
    FrameGenerationFrame f;
    f.viewToClip = vp.projection.data();
    f.worldToClip = frameCameraState_.currentViewProjection().data();
    for (int c = 0; c < 3; ++c) {
      f.cameraPosition[c] = cam.eye[c];
      f.cameraForward[c] = cam.forward[c];
      f.cameraRight[c] = cam.right[c];
      f.cameraUp[c] = cam.up[c];
    }
    f.tanHalfFov = std::tan(stills_.frameLighting().fieldOfView * 0.017453292f * 0.5f);
    f.aspectRatio = static_cast<float>(outputWidth()) / static_cast<float>(std::max(outputHeight(), 1u));
    f.renderWidth = dlssRrRenderSize()[0];
    f.renderHeight = dlssRrRenderSize()[1];
    f.jitterX = -accumulation_.frameJitter()[0];
    f.jitterY = -accumulation_.frameJitter()[1];
    f.outlineMask = accumulation_.sampleCount() <= 1;
    frameGeneration->finishFrame(updateFrameGeneration(f));
  }
  if (!frameGeneration->jobReady()) {
    if (ID3D12Resource* staging = presentThroughStaging()) recordPresentCopy(staging, accumulation_.sampleCount() <= 1, nullptr);
  }
}
