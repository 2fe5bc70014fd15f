// The frame-generation step of a frame: the feature and its textures for the current sizes, the
// generated images of the frame (evaluated from the output image and the DLSS Ray Reconstruction depth
// and motion inputs), their present copies into the next ring slot, and the job the hand-over gives to
// the presenter after the frame's submit; and the capture of two jobs as image files.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/image_encoding.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"
#include "renderer/view_projection.h"

namespace {

// The DLSS Ray Reconstruction guides the evaluation reads (dlssResources: colour, diffuse albedo,
// specular albedo, normals and roughness, depth, motion, specular hit distance).
constexpr std::size_t kDepthGuide = 4, kMotionGuide = 5;
// Passed unchanged to every evaluation, unlike the field of view and the aspect ratio, which come
// from the frame.
constexpr float kNearPlane = 0.01f, kFarPlane = 5000.0f, kLinearisedDepthScale = 0.1f;
// The jobs whose images the capture keeps.
constexpr std::uint64_t kFirstCapturedJob = 120, kLastCapturedJob = 121;

// Shared by the catch blocks of ensureFrameGeneration and updateFrameGeneration, so a failed
// creation and a failed evaluation read alike in the log and the status.
std::string failedText(const std::exception& e) {
  return std::string("DLSS Frame Generation failed, frames are presented directly: ") + e.what();
}

}  // namespace

// Compares the current render size with the one stored after the last successful creation, so a
// changed render size makes ensureFrameGeneration build a new feature.
bool Renderer::frameGenerationReady() const {
  return dlssgFeature && dlssgFeature->isCreated() && frameGenerationCreatedFor[0] == dlssRrRenderSize()[0] &&
         frameGenerationCreatedFor[1] == dlssRrRenderSize()[1];
}

// Returns true once the feature exists and there are textures for at least the given number of
// generated images. The command list must be open, because the creation is given it. A failure is
// permanent here: the flag set in the catch block makes later calls return false at once.
bool Renderer::ensureFrameGeneration(std::int32_t generated) {
  // 1.
  if (frameGenerationFailed) return false;
  try {
    // 2. The feature for the output and render sizes.
    const D3D12_RESOURCE_DESC output = rayOutput->GetDesc();
    if (!frameGenerationReady()) {
      // The old feature is destroyed first; assigning the new one directly would construct it
      // while the old one still existed.
      dlssgFeature.reset();
      dlssgFeature = std::make_unique<DlssgFeature>();
      DlssgCreateDesc d;
      d.width = outputWidth();
      d.height = outputHeight();
      d.backbufferFormat = static_cast<std::uint32_t>(output.Format);
      d.internalWidth = dlssRrRenderSize()[0];
      d.internalHeight = dlssRrRenderSize()[1];
      d.dynamicResolution = true;
      // Measures the time this thread spends in the create call, not how long the GPU takes over
      // commands recorded by it.
      const auto start = std::chrono::steady_clock::now();
      dlssgFeature->create(commandList.Get(), d);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      newDlssFeature = true;  // the frame guard takes this slow frame as a one-off
      frameGenerationFeatureMade = true;
      frameGenerationCreatedFor = {dlssRrRenderSize()[0], dlssRrRenderSize()[1]};
      // A new feature has no earlier frame to build on, so the next evaluation resets and uses its
      // own matrix as the previous one.
      frameGenerationPreviousValid = false;
      platform::writeLogLine("FRAME GENERATION ready " + platform::formatUInt(d.width) + "x" + platform::formatUInt(d.height) +
                             " render=" + platform::formatUInt(d.internalWidth) + "x" + platform::formatUInt(d.internalHeight) +
                             " max_multiplier=" + platform::formatInt(frameGenerationSupported()) +
                             " create_ms=" + platform::formatInt(static_cast<std::int64_t>(ms)));
    }
    // 3. The capacity.
    const std::int32_t k = std::max({1, generated,
                                     std::min(std::max(frameGenerationSupported(), 2), frameGenerationSettings.requestedMultiplier) - 1});
    // 4. The textures, when the capacity grows.
    if (k > frameGenerationCapacity) {
      // The presenter may still be using the present textures that are replaced below, so it has
      // to be idle before they are released.
      if (frameGenerationPresenter) frameGenerationPresenter->waitIdle();
      // Both kinds of texture copy the size and format of the output image and differ in flags and
      // first state. A failed allocation throws to the catch block below.
      const auto make = [&](ComPtr<ID3D12Resource>& out, bool generatedImage) {
        D3D12_RESOURCE_DESC desc = output;
        if (generatedImage) {
          // The evaluation writes these images, so they allow unordered access and start in that
          // state.
          desc.Flags = static_cast<D3D12_RESOURCE_FLAGS>(desc.Flags | D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
        } else {
          // Present images start in the common state, which is also the state the capture expects
          // to find them in.
          desc.Flags = static_cast<D3D12_RESOURCE_FLAGS>(desc.Flags & ~D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
        }
        const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
        throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                      generatedImage ? D3D12_RESOURCE_STATE_UNORDERED_ACCESS : D3D12_RESOURCE_STATE_COMMON,
                                                      nullptr, IID_PPV_ARGS(out.ReleaseAndGetAddressOf())),
                      "Frame generation texture");
        gpu::setObjectName(out.Get(), generatedImage ? "fgInterpolated" : "fgPresented");
      };
      // Example for k: with 4 supported, 3 requested and 1 generated, min(4, 3) - 1 = 2 and max(1,
      // 1, 2) = 2. Entries 0 and 1 are then made and entry 2 is emptied.
      for (std::int32_t i = 0; i < 3; ++i) {
        if (i < k) {
          make(frameGenerationGenerated[static_cast<std::size_t>(i)], true);
        } else {
          frameGenerationGenerated[static_cast<std::size_t>(i)].Reset();
        }
      }
      // Each ring slot needs one image more than k, since the rendered image follows the generated
      // ones. With k = 2, entries 0 to 2 are made and entry 3 is emptied.
      for (auto& slot : frameGenerationPresented) {
        for (std::int32_t i = 0; i < 4; ++i) {
          if (i <= k) {
            make(slot[static_cast<std::size_t>(i)], false);
          } else {
            slot[static_cast<std::size_t>(i)].Reset();
          }
        }
      }
      // Stored after all textures are made. A smaller k later keeps the larger set, so lowering
      // the multiplier alone does not reallocate.
      frameGenerationCapacity = k;
      frameGenerationImagesPerJob = k + 1;
    }
    return true;
  } catch (const std::exception& e) {
    frameGenerationFailed = true;
    frameGenerationStatusText = failedText(e);
    platform::writeErrorLine(frameGenerationStatusText);
    dlssgFeature.reset();
    return false;
  }
}

// Returns true when a job was made for the presenter. On false the caller records a direct present
// copy into the same command list, so the list must be left usable on that path too.
bool Renderer::updateFrameGeneration(const FrameGenerationFrame& frame) {
  // 1. A presenter that failed since the last frame ends frame generation.
  if (frameGenerationPresenter) {
    const std::string error = frameGenerationPresenter->errorText();
    if (!error.empty()) {
      frameGenerationStatusText = "DLSS Frame Generation presenter failed: " + error;
      platform::writeErrorLine(frameGenerationStatusText);
      frameGenerationPresenter.reset();
      frameGenerationActive = false;
      // Makes ensureFrameGeneration refuse in later frames, so the feature is not brought back
      // after a presenter failure.
      frameGenerationFailed = true;
      return false;
    }
  }
  // 2.
  const std::int32_t n = std::max(frameGenerationLast.generatedFrames, 0);
  // Zero generated images is a valid request: the capacity is still at least 1, which gives the
  // single evaluation below a target.
  if (!ensureFrameGeneration(n)) return false;
  // 3. The ring slot, once the presenter is done with it.
  const std::int32_t g = frameGenerationRingSlot;
  // The present copies below overwrite this slot's textures, so this blocks until the presenter no
  // longer needs them.
  if (frameGenerationPresenter) frameGenerationPresenter->waitSlotFree(g);
  // 4. The inputs readable by the evaluation.
  ID3D12Resource* depth = dlssResources[kDepthGuide].Get();
  ID3D12Resource* motion = dlssResources[kMotionGuide].Get();
  uavBarrier(nullptr);
  ID3D12Resource* inputs[] = {rayOutput.Get(), depth, motion};
  std::vector<D3D12_RESOURCE_BARRIER> barriers;
  for (ID3D12Resource* r : inputs) {
    // A missing guide gets no barrier, but is still handed to the evaluation as null.
    if (!r) continue;
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    // The three inputs are expected in the unordered access state on entry and are returned to it
    // in step 7.
    b.Transition = {r, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                    D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE};
    barriers.push_back(b);
  }
  commandList->ResourceBarrier(static_cast<UINT>(barriers.size()), barriers.data());
  // A flag rather than an early return, so that the barriers, heap and root signature are restored
  // even when an evaluation throws.
  bool evaluated = true;
  try {
    // 5. The evaluation values.
    DlssgFrame v;
    // With n = 0 one evaluation still runs and writes generated image 0, which is then not copied
    // to the slot; with n = 3 there are three.
    v.multiFrameCount = static_cast<std::uint32_t>(std::max(1, n));
    // Also resets when no earlier matrix is stored, as after the feature was created.
    v.reset = frameGenerationLast.resetHistory || !frameGenerationPreviousValid;
    v.renderWidth = frame.renderWidth;
    v.renderHeight = frame.renderHeight;
    v.motionScaleX = static_cast<float>(frame.renderWidth);
    v.motionScaleY = static_cast<float>(frame.renderHeight);
    v.jitterX = frame.jitterX;
    v.jitterY = frame.jitterY;
    v.viewToClip = frame.viewToClip;
    v.worldToClip = frame.worldToClip;
    // On a reset the previous matrix is the current one, so the camera appears not to have moved
    // between the two frames.
    v.previousWorldToClip = frameGenerationPreviousValid && !v.reset ? frameGenerationPreviousWorldToClip.data() : frame.worldToClip;
    for (int c = 0; c < 3; ++c) {
      v.cameraPosition[c] = frame.cameraPosition[c];
      v.cameraUp[c] = frame.cameraUp[c];
      v.cameraRight[c] = frame.cameraRight[c];
      v.cameraForward[c] = frame.cameraForward[c];
    }
    v.nearPlane = kNearPlane;
    v.farPlane = kFarPlane;
    // Dividing by the aspect ratio turns the horizontal half-angle tangent into the vertical one;
    // the result is in radians. Example: a tangent of 1 (90 degrees across) at 16:9 gives 2 *
    // atan(0.5625), about 1.03 radians or 58.7 degrees.
    v.fieldOfView = 2.0f * std::atan(frame.tanHalfFov / frame.aspectRatio);
    v.aspectRatio = frame.aspectRatio;
    v.depthInverted = false;
    v.linearisedDepthScale = kLinearisedDepthScale;
    // 6. One evaluation per generated image (one with reset when none is wanted).
    for (std::uint32_t i = 1; i <= v.multiFrameCount; ++i) {
      // The index passed to the feature counts from 1, while the texture array counts from 0,
      // hence i - 1 below.
      v.multiFrameIndex = i;
      dlssgFeature->evaluate(commandList.Get(), {rayOutput.Get(), depth, motion, frameGenerationGenerated[i - 1].Get()}, v);
    }
    // Must follow the loop: v.previousWorldToClip can point into this array, and an earlier copy
    // would give the remaining evaluations the current matrix as the previous one.
    if (frame.worldToClip) std::memcpy(frameGenerationPreviousWorldToClip.data(), frame.worldToClip, 16 * sizeof(float));
    frameGenerationPreviousValid = true;
  } catch (const std::exception& e) {
    frameGenerationFailed = true;
    frameGenerationStatusText = failedText(e);
    platform::writeErrorLine(frameGenerationStatusText);
    evaluated = false;
  }
  // 7. The inputs back, and the renderer's heap and root signature (the runtime sets its own).
  for (D3D12_RESOURCE_BARRIER& b : barriers) std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
  commandList->ResourceBarrier(static_cast<UINT>(barriers.size()), barriers.data());
  ID3D12DescriptorHeap* heaps[] = {uavHeap.Get()};
  commandList->SetDescriptorHeaps(1, heaps);
  commandList->SetComputeRootSignature(rootSignature.Get());
  if (!evaluated) return false;
  // 8. The present copies into ring slot g.
  uavBarrier(nullptr);
  auto& slot = frameGenerationPresented[static_cast<std::size_t>(g)];
  // The slot is filled in job order, generated images first and the rendered one last. With n = 2,
  // entries 0 and 1 are generated and entry 2 is rendered. The outline flag can be set for the
  // first image alone.
  for (std::int32_t i = 0; i < n; ++i) {
    recordPresentCopy(slot[static_cast<std::size_t>(i)].Get(), i == 0 && frame.outlineMask,
                      frameGenerationGenerated[static_cast<std::size_t>(i)].Get());
  }
  // With n = 0 the rendered image is also the first of the job, so it takes the outline flag.
  recordPresentCopy(slot[static_cast<std::size_t>(n)].Get(), n == 0 && frame.outlineMask, rayOutput.Get());
  // 9. The job.
  frameGenerationJob = {};
  // The job holds plain pointers; the slot keeps ownership. That is why textures are replaced only
  // after the presenter is idle.
  for (std::int32_t i = 0; i <= n; ++i) frameGenerationJob.images[static_cast<std::size_t>(i)] = slot[static_cast<std::size_t>(i)].Get();
  frameGenerationJob.count = n + 1;
  frameGenerationJob.slot = g;
  // Steps through the three slots as 0, 1, 2, 0. It moves on only when a job was made, so a failed
  // frame leaves the slot unchanged.
  frameGenerationRingSlot = (g + 1) % 3;
  return true;
}

// --- Capture ----------------------------------------------------------------------------------------

namespace {

struct CaptureState {
  // Empty means that capturing is off.
  std::filesystem::path folder;
  // Counts jobs with at least two images, and only while capturing is on.
  std::uint64_t jobs = 0;
  // Holds the pixels in memory from the first captured job until the last one is read back.
  std::vector<std::pair<std::filesystem::path, FloatImage>> pending;
};

// The environment variable is read on the first call and the state then lasts for the process, so
// a later change to the variable has no effect.
CaptureState& captureState() {
  static CaptureState state = [] {
    CaptureState s;
    const std::optional<std::string> value = platform::environmentValue("HALVANE_FG_CAPTURE");
    // A longer value is ignored and leaves the folder empty, which turns the capture off.
    if (value && platform::utf16Length(*value) <= 259) s.folder = std::filesystem::path(*value);
    return s;
  }();
  return state;
}

}  // namespace

// Resets and submits the renderer's command list once per image, so it must not run while a
// frame's commands are still being recorded in it.
void Renderer::captureFrameGenerationJob() {
  CaptureState& capture = captureState();
  // 1, 2.
  if (capture.folder.empty() || frameGenerationJob.count < 2) return;
  const std::uint64_t counter = ++capture.jobs;
  if (counter != kFirstCapturedJob && counter != kLastCapturedJob) return;
  // 3.
  std::filesystem::create_directories(capture.folder);
  // 4. Each image read back as RGB floats.
  const std::uint32_t w = outputWidth(), h = outputHeight();
  for (std::int32_t i = 0; i < frameGenerationJob.count; ++i) {
    ID3D12Resource* image = frameGenerationJob.images[static_cast<std::size_t>(i)];
    const D3D12_RESOURCE_DESC desc = image->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    UINT64 total = 0;
    // Gives the row pitch the copy needs, which D3D12 aligns to 256 bytes. A row of 1000 four-byte
    // pixels is 4000 bytes of data but takes 4096, so rows below are addressed by pitch, not by
    // width.
    device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
    ComPtr<ID3D12Resource> readback;
    createBuffer(readback, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false);
    resetCommandList();
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition = {image, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_SOURCE};
    commandList->ResourceBarrier(1, &b);
    D3D12_TEXTURE_COPY_LOCATION to{readback.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    to.PlacedFootprint = fp;
    D3D12_TEXTURE_COPY_LOCATION from{image, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    // Returns the image to the common state it was found in, ready for its use by the presenter.
    std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
    commandList->ResourceBarrier(1, &b);
    // The copy must have finished on the GPU before the buffer is mapped, or the pixels read could
    // be incomplete.
    submitAndWait();
    void* mapped = nullptr;
    throwIfFailed(readback->Map(0, nullptr, &mapped), "Frame generation capture");
    FloatImage pixels;
    pixels.width = w;
    pixels.height = h;
    pixels.channels = 3;
    pixels.pixels.resize(std::size_t{w} * h * 3);
    const auto* bytes = static_cast<const std::uint8_t*>(mapped) + fp.Offset;
    // Bounded by both the output size and the image's own footprint, so a size mismatch cannot
    // read past the copied rows or write past the pixel array.
    for (std::uint32_t y = 0; y < h && y < fp.Footprint.Height; ++y) {
      for (std::uint32_t x = 0; x < w && x < fp.Footprint.Width; ++x) {
        // Takes the first three of each pixel's four bytes and skips the fourth. Dividing by 255
        // maps 0 to 0.0 and 255 to 1.0.
        for (int c = 0; c < 3; ++c)
          pixels.pixels[(std::size_t{y} * w + x) * 3 + c] = bytes[std::size_t{y} * fp.Footprint.RowPitch + x * 4 + c] / 255.0f;
      }
    }
    readback->Unmap(0, nullptr);
    readback.Reset();
    // Job 120 with three images gives fg-120-0-generated.png, fg-120-1-generated.png and
    // fg-120-2-rendered.png.
    const std::string name = "fg-" + platform::formatUInt(counter) + "-" + platform::formatInt(i) +
                             (i + 1 == frameGenerationJob.count ? "-rendered.png" : "-generated.png");
    capture.pending.emplace_back(capture.folder / name, std::move(pixels));
  }
  // 5.
  platform::writeLogLine("FRAME GENERATION capture " + platform::formatUInt(counter) +
                         " frames=" + platform::formatInt(frameGenerationJob.count));
  // 6. All images of both jobs, in order.
  if (counter == kLastCapturedJob) {
    // Files are written only when the last captured job is reached; a run that ends before it
    // leaves the folder without images.
    for (const auto& [path, image] : capture.pending) writeImageFile(path, image, 8);
    capture.pending.clear();
  }
}

// --- In the frame -------------------------------------------------------------------------------------

void Renderer::recordFrameGenerationOrPresentCopy(const FrameDecisions& frame) {
  // Cleared first, so that a job from an earlier frame cannot suppress this frame's direct present
  // copy.
  frameGenerationJobReady = false;
  // A reference, so the changes below also reach updateFrameGeneration, which reads the same
  // decision.
  FrameGenerationDecision& d = frameGenerationLast;
  // While the idle image is shown there is no frame generation and no decision.
  if (frame.idle) d = {false, false, 0, "idle"};
  // A frame that must first create the feature is presented normally; the creation comes next frame.
  if (!d.active || !d.resetHistory) {
    // Re-arms the deferral for the next time a feature has to be created.
    frameGenerationDeferred = false;
  } else if (!frameGenerationDeferred && !frameGenerationReady()) {
    // Postpones one frame only. The first frame that resets without a ready feature lands here and
    // sets the flag; if the next one asks again, the flag lets it through and
    // ensureFrameGeneration creates the feature.
    d = {false, false, 0, "deferred (feature)"};
    frameGenerationDeferred = true;
  }
  if (d.active) {
    const Vec3f eye{frameCamera.eye[0], frameCamera.eye[1], frameCamera.eye[2]};
    const Vec3f forward{frameCamera.forward[0], frameCamera.forward[1], frameCamera.forward[2]};
    const Vec3f up{frameCamera.up[0], frameCamera.up[1], frameCamera.up[2]};
    const ViewProjection vp = viewProjectionMatrices(eye, forward, up, frameCamera.tanHalfFov, frameCamera.aspect);
    FrameGenerationFrame f;
    // Points into the local vp, which must stay alive until updateFrameGeneration returns.
    f.viewToClip = vp.projection.data();
    f.worldToClip = currentViewProjection.data();
    for (int c = 0; c < 3; ++c) {
      f.cameraPosition[c] = frameCamera.eye[c];
      f.cameraForward[c] = frameCamera.forward[c];
      f.cameraRight[c] = frameCamera.right[c];
      f.cameraUp[c] = frameCamera.up[c];
    }
    // Converts degrees to radians and halves the angle: 90 degrees gives tan(45 degrees) = 1.
    f.tanHalfFov = std::tan(frameLighting.fieldOfView * 0.017453292f * 0.5f);
    f.aspectRatio = static_cast<float>(outputWidth()) / static_cast<float>(std::max(outputHeight(), 1u));
    f.renderWidth = dlssRrRenderSize()[0];
    f.renderHeight = dlssRrRenderSize()[1];
    f.jitterX = -frameJitter[0];
    f.jitterY = -frameJitter[1];
    f.outlineMask = sampleCount <= 1;
    frameGenerationJobReady = updateFrameGeneration(f);
    // Replaces the decision, so that it no longer announces generated frames for a frame that is
    // presented directly.
    if (!frameGenerationJobReady) d = {false, false, 0, "failed"};
  }
  if (!frameGenerationJobReady) {
    // Covers idle, deferred, inactive and failed frames alike. Without a staging texture no copy
    // is recorded.
    if (ID3D12Resource* staging = presentThroughStaging()) recordPresentCopy(staging, sampleCount <= 1, nullptr);
  }
}
