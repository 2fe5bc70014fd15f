// The post chain of the Renderer: the loader of post-effect pipelines, and the renderer's side of the
// chain's work (device, command list, output size, still mode) handed to its PostChain.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "denoise/denoiser_choice.h"
#include "documents/lighting_settings.h"
#include "documents/post_path_lists.h"
#include "gpu/failure.h"
#include "kernels/bindings.h"
#include "kernels/camera_lens.h"
#include "kernels/panorama.h"
#include "kernels/post_parameters.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/imaging.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/event_log.h"
#include "renderer/frame_decisions.h"
#include "renderer/post_constants.h"
#include "renderer/post_data.h"
#include "renderer/post_resources.h"
#include "renderer/process_switches.h"
#include "renderer/renderer.h"
#include "renderer/still_files.h"
#include "renderer/watermark.h"

namespace renderer_post {

// The size limit given to readFile for one kernel file: 64 * 1,048,576 = 67,108,864 bytes.
constexpr std::uint64_t kMaxPostKernelBytes = 64u << 20;

}  // namespace renderer_post

// Reads the compiled kernel from the kernel sets' folder and builds a pipeline on their shared
// root signature. A read error of any kind is replaced by one message that names the file, and an
// empty file or a failed creation throws as well, so a returned pipeline is never null.
ComPtr<ID3D12PipelineState> Renderer::loadComputePipeline(const std::string& fileName) {
  const std::filesystem::path path = kernelSets_.folder() / fileName;
  std::string bytes;
  try {
    bytes = platform::readFile(path, renderer_post::kMaxPostKernelBytes);
  } catch (const std::exception&) {
    throw std::runtime_error("Cannot open post-effect shader " + fileName);
  }
  if (bytes.empty()) throw std::runtime_error("Post-effect shader is empty");
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
  desc.pRootSignature = kernelSets_.rootSignature();
  // The description only points into bytes, so bytes must stay alive and unchanged until
  // CreateComputePipelineState has returned.
  desc.CS = {bytes.data(), bytes.size()};
  desc.NodeMask = 0;
  desc.CachedPSO = {nullptr, 0};
  desc.Flags = D3D12_PIPELINE_STATE_FLAG_NONE;
  ComPtr<ID3D12PipelineState> pipeline;
  throwIfFailed(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(pipeline.ReleaseAndGetAddressOf())),
                "Post-effect pipeline");
  return pipeline;
}

// Gathers what the post chain needs from the renderer. It is built anew for each use, so the
// command list, size and still state are those of the moment. The host holds raw pointers and
// callbacks that capture this, so it must not outlive the renderer.
PostChainHost Renderer::postChainHost() {
  PostChainHost host;
  host.device = device.Get();
  host.list = commandList.Get();
  host.width = width();
  host.height = height();
  host.still = stills_.producing();
  host.fftHighResolution = fftGlareHighResolution();
  host.createBuffer = [this](ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                             D3D12_RESOURCE_STATES state, bool uav, const char* label) {
    createBuffer(out, size, heapType, state, uav, label);
  };
  // Without a descriptor heap viewSlot stays unset, because there is no slot to hand out yet.
  if (uavHeap) host.viewSlot = [this](std::uint32_t index) { return uavCpuDescriptor(index); };
  host.loadPipeline = [this](const std::string& fileName) { return loadComputePipeline(fileName); };
  host.releases = &pendingReleases;
  host.staging = &uploadStaging;
  // The renderer's address serves as an owner number that no other live renderer shares.
  host.vramOwner = reinterpret_cast<std::uintptr_t>(this);
  return host;
}

void Renderer::loadPostPipelines() {
  postChain.loadPipelines(postChainHost(), static_cast<std::uint32_t>(uavHeapBase));
}

// The host carries this same answer, so the chain and the renderer agree on the glare's resolution
// for the current still state.
bool Renderer::fftGlareHighResolution() const {
  return glareHighResolution(postChain.fftResolutionMode(), stills_.stillOutput(), stills_.stillSequence());
}

void Renderer::ensurePostResources(const LightingSettings& settings) {
  ensurePostLut(settings);
  postChain.ensureResources(postChainHost(), settings);
}

void Renderer::ensurePostLut(const LightingSettings& settings) { postChain.ensureData(postChainHost(), settings); }

void Renderer::recordExposureMeter(std::uint32_t width, std::uint32_t height) {
  postChain.recordMeter(commandList.Get(), width, height);
}

void Renderer::recordBloomAndGlare(const LightingSettings& settings) {
  postChain.recordBloomAndGlare(postChainHost(), settings);
}

void Renderer::recordFftGlare(const LightingSettings& settings) { postChain.recordFftGlare(postChainHost(), settings); }

void Renderer::ensureBackplate(const LightingSettings& settings) { postChain.ensurePlate(postChainHost(), settings); }

// -------------------------------------------------------------------------------------------------

void Renderer::setExposureMeterEnabled(bool on) {
  // The figures are told only about switching off; the chain is told of both changes.
  if (!on) figures_.exposureOff();
  postChain.setMeterEnabled(postChainHost(), on);
}

void Renderer::ensureExposureMeter() { postChain.ensureMeter(postChainHost()); }

float Renderer::readExposureHistogram() { return postChain.readHistogram(); }

// Fills out with a copy of the frame's settings, then applies the renderer's own state to the
// copy, and returns out so that the call can be used inside an expression.
LightingSettings& Renderer::effectiveLightingSettings(LightingSettings& out, const LightingSettings& frame) const {
  out = frame;
  // With camera clipping off both distances are zeroed, so values left in the settings have no
  // effect.
  if (!cameraClippingEnabled()) {
    out.clipNear = 0.0f;
    out.clipFar = 0.0f;
  }
  // The metered offset is added to the set exposure and the sum is held within -24 to 24: 20 with
  // an offset of 6 gives 24, not 26.
  if (postChain.exposureApplies()) out.exposure = std::clamp(out.exposure + postChain.exposure().offset, -24.0f, 24.0f);
  return out;
}

// Collects the renderer's state into one KernelFeatureState and leaves the packing into bits to
// kernelFeatureWord. Auxiliary output needs all four of its conditions: requested, buffer ready,
// no upscaler present, and denoiser kind 0 for the frame.
std::uint32_t Renderer::kernelFeatureFlags() const {
  KernelFeatureState state;
  // The viewport denoiser counts as off in a frame of denoiser kind 0, as every idle frame is.
  state.auxiliaryOutput = auxiliaryOutput_ && auxiliaryBufferReady_ && !upscaler_->exists() && viewportDenoiser_->frameKind() == 0;
  state.elementShown = stills_.elements().selected;
  state.postActive = postChain.active();
  state.samplerOption = kernelOptionWord();
  state.deepNeeLevel = deepNeeLevel();
  state.depthRangeReadback = depthRangeReadbackDue(stills_.elements(), denoiserEnabled());
  state.textureStreamer = sceneTextures_.streamer() != nullptr;
  return kernelFeatureWord(state);
}

PostConstants Renderer::fillPostConstants(const LightingSettings& settings, std::uint32_t lightCount,
                                          std::uint32_t environmentWord, bool cloudsInSky) {
  // The leading :: is needed: without it the name would find this member again and the call would
  // recurse without end.
  return ::fillPostConstants(settings, lightCount, environmentWord, cloudsInSky);
}

// Uses the steady clock, so a change of the system time cannot make the value jump. The nanosecond
// count is divided by a million, so 2,500,000 ns gives 2.5.
double Renderer::elapsedMs() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - creationTime_);
  return static_cast<double>(ns.count()) / 1'000'000.0;
}

bool isGpuSafeMode() { return gpuSafeMode(); }

// -------------------------------------------------------------------------------------------------
// The selection's lines of a frame: the read-back of the frame's pick, and the present copy of a frame
// with the selection outline drawn on the way (see selection_outline.h).

void Renderer::recordPresentCopy(ID3D12Resource* destination, bool forceMask, ID3D12Resource* source) {
  // Callers that pass no source get the ray output copied.
  if (!source) source = rayOutput.Get();
  OutlineCopyContext context;
  context.device = device.Get();
  context.list = commandList.Get();
  context.kernelFolder = &kernelSets_.folder();
  context.outputWidth = outputWidth();
  context.outputHeight = outputHeight();
  context.highQualityFrame = request_.highQualityFrame;
  context.topLevels = [this] {
    return std::array<ID3D12Resource*, 2>{accelerationScenes.staticTopLevel(), accelerationScenes.dynamicTopLevel()};
  };
  // Records into the renderer's current command list, the same one that context.list points to.
  context.recordSceneUpdates = [this] { recordLiveAccelerationUpdates(); };
  // The caller's source location is passed on, so createBuffer receives the place of the request
  // and not this lambda.
  context.createBuffer = [this](ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                                D3D12_RESOURCE_STATES state, bool uav, const char* label, std::source_location at) {
    createBuffer(out, size, heapType, state, uav, label, at);
  };
  context.visibleBounds = [this](const std::vector<InstanceRange>& ranges, std::array<float, 3>& lo,
                                 std::array<float, 3>& hi) { return instanceBounds(ranges, true, lo, hi); };
  selection_.recordPresentCopy(context, destination, forceMask, source);
}

// Takes the pick result back from the GPU and sends it one of two ways: a navigation pick becomes
// a world point for answerGpuPick, and any other frame hands the raw words and depth to
// recordSelection. The copy must have finished on the GPU before this runs, since nothing here
// waits for it.
void Renderer::readSelection(FrameDecisions& frame) {
  std::array<std::uint32_t, 4> words{kernels::kNoPixel, kernels::kNoPixel, kernels::kNoPixel, kernels::kNoPixel};
  float depth = -1.0f;
  if (traceBindings_.pixelReadback()) {
    // Declares which bytes the CPU is about to read, so that the mapping makes the GPU's writes to
    // them visible.
    const D3D12_RANGE range{0, kernels::kPickResultBytes};
    void* mapped = nullptr;
    throwIfFailed(traceBindings_.pixelReadback()->Map(0, &range, &mapped), "Selection readback");
    std::memcpy(words.data(), mapped, 16);
    std::memcpy(&depth, static_cast<const unsigned char*>(mapped) + 16, 4);
    const D3D12_RANGE written{0, 0};
    traceBindings_.pixelReadback()->Unmap(0, &written);
  }
  const std::uint32_t pickPixel = selection_.pickPixel();
  // Unpacks the picked pixel, row above column: 0x00020005 is x = 5, y = 2.
  const std::uint32_t x = pickPixel & 0xFFFFu, y = pickPixel >> 16;
  if (frame.navigationPick) {
    // All three tests are needed before the depth is used: an infinite or NaN depth would give a
    // useless point, and zero or less would not lie ahead on the ray.
    const bool hit = words[0] != kernels::kNoPixel && std::isfinite(depth) && depth > 0.0f;
    std::array<float, 3> point{};
    if (hit) {
      const FrameCamera& cam = frameCameraState_.frameCamera();
      const auto [outW, outH] = frameOutputSize();
      // The half moves from the pixel's corner to its centre: x = 0 in an image 100 wide gives
      // 0.005, and x = 99 gives 0.995.
      const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(outW);
      const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(outH);
      if (frame.panoramaMode != 0) {
        const PanoramaRay ray = panoramaRay(frame.settings, u, v, cam.eye, cam.forward,
                                            cam.right, cam.up);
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
    selection_.answerGpuPick(hit, point);
  } else if (selection_.recordSelection(words, depth)) {
    // When recordSelection returns true the accumulated history is discarded, so accumulation does
    // not go on from the earlier frames.
    accumulation_.dropHistory();
  }
}

// -------------------------------------------------------------------------------------------------
// The post phase of a frame: bloom, glare and the composite outside idle frames, the exposure meter
// of a metered frame, and after the frame's wait the meter's reading folded into the exposure offset.

void Renderer::recordPostPasses(FrameDecisions& frame) {
  // A frame that records nothing returns before frame.metered is set here, so the flag keeps the
  // value it came with.
  if (!frame.recording) return;
  if (!frame.idle) recordBloomAndGlare(frame.settings);

  // The meter: a frame that shows the beauty image outside high quality, not in the middle of a
  // band pass, and only once its buffers exist.
  frame.metered = postChain.histogram() &&
                  exposureMeasurementDue(postChain.meterEnabled(), frame.highQuality, stills_.elements().selected) &&
                  !frame.midPass;
  // takeExposureReading looks at this flag later, so it must be true only for frames whose meter
  // pass is recorded below.
  if (!frame.metered) return;
  const bool banded = frame.banded();
  if (banded) {
    // While the frame traces in bands the meter reads constants of its own, without the band.
    ID3D12Resource* constants = postChain.meterConstants(postChainHost());
    // The frame's lighting constants are the starting point, and the changed copy goes into a
    // separate buffer, so the constants bound for tracing are not altered.
    const std::array<std::uint8_t, 624> own = meterFrameConstants(traceBindings_.lightingConstants());
    updateConstantBuffer(constants, own.data(), own.size());
    commandList->SetComputeRootConstantBufferView(kernels::kRootLightingConstants, constants->GetGPUVirtualAddress());
  }
  recordExposureMeter(frame.traceWidth, frame.traceHeight);
  if (banded) {
    // Binds the frame's own constants again, since the root binding stays on the list and later
    // dispatches would otherwise read the meter's copy.
    commandList->SetComputeRootConstantBufferView(kernels::kRootLightingConstants,
                                                  traceBindings_.lightingConstantBuffer()->GetGPUVirtualAddress());
  }
}

// Folds the meter's result into the exposure. It must follow the wait for the frame that recorded
// the meter pass, because the histogram is filled by the GPU.
void Renderer::takeExposureReading(const FrameDecisions& frame) {
  // A band-traced frame's reading counts only once its pass has come round to the first band.
  if (frame.metered && (!frame.banded() || accumulation_.bands().bandIndex == 0)) {
    // The time step depends on banding, as a banded frame's readings are taken once per pass and
    // not once per frame.
    const double dt = postChain.readingTimeStep(frame.banded(), frameCameraState_.frameTimeStep());
    applyExposureReading(readExposureHistogram(), dt, frame.idle);
  }
  // Runs with or without a new reading, and after it has been applied, so the figures show the
  // offset now in force.
  figures_.noteExposure(postChain.exposureApplies(), postChain.exposure().offset);
}

// -------------------------------------------------------------------------------------------------
// The CPU's copy of the output image: the GPU readback of the output texture as 8-bit BGRA, and the
// project watermark composited into stills.

std::vector<std::uint8_t> Renderer::readImagePixels() {
  if (!rayOutput) {
    // A renderer without an output texture: its host image, red, green, blue, alpha.
    const std::size_t bytes = std::size_t{outputWidth()} * outputHeight() * 4;
    // The loop below reads four bytes at a time by the output size, so a host image of another
    // size is refused first.
    if (outputImage_.size() != bytes) throw std::logic_error("The output image does not match the output size.");
    std::vector<std::uint8_t> pixels(bytes);
    for (std::size_t i = 0; i < bytes; i += 4) {
      // Swaps red and blue and forces full opacity: 10, 20, 30 with any alpha becomes 30, 20, 10,
      // 255.
      pixels[i] = outputImage_[i + 2];
      pixels[i + 1] = outputImage_[i + 1];
      pixels[i + 2] = outputImage_[i];
      pixels[i + 3] = 255;
    }
    return pixels;
  }
  // 1. A readback buffer of the texture's copyable size.
  const D3D12_RESOURCE_DESC desc = rayOutput->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT64 total = 0;
  // Direct3D sets the row pitch, which is a multiple of 256 bytes: a row of 100 four-byte texels
  // holds 400 bytes but takes up 512. The total therefore can exceed width * height * 4.
  device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  ComPtr<ID3D12Resource> readback;
  // A resource in a readback heap has to be created in the copy destination state and stays in it.
  createBuffer(readback, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "snapshot readback");
  // 2. The copy.
  resetCommandList();
  // The texture is expected in the unordered access state and is put back into it after the copy,
  // so later passes find it as they left it.
  transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  D3D12_TEXTURE_COPY_LOCATION to{};
  to.pResource = readback.Get();
  to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  to.PlacedFootprint = footprint;
  D3D12_TEXTURE_COPY_LOCATION from{};
  from.pResource = rayOutput.Get();
  from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  from.SubresourceIndex = 0;
  commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  // The wait has to come before Map, or the CPU could read a copy not yet made. It also keeps the
  // local readback buffer alive until the GPU is done with it.
  submitAndWait();
  // 3. Red, green, blue, alpha to blue, green, red, 255.
  const std::uint32_t width = static_cast<std::uint32_t>(desc.Width), height = desc.Height;
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 0);
  void* mapped = nullptr;
  throwIfFailed(readback->Map(0, nullptr, &mapped), "Snapshot readback");
  const auto* bytes = static_cast<const std::uint8_t*>(mapped) + footprint.Offset;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Source rows step by the pitch, while output rows are packed at width * 4, so each row's
    // start is computed separately.
    const std::uint8_t* row = bytes + std::size_t{y} * footprint.Footprint.RowPitch;
    std::uint8_t* out = pixels.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      out[x * 4] = row[x * 4 + 2];
      out[x * 4 + 1] = row[x * 4 + 1];
      out[x * 4 + 2] = row[x * 4];
      out[x * 4 + 3] = 255;
    }
  }
  const D3D12_RANGE nothingWritten{0, 0};
  readback->Unmap(0, &nothingWritten);
  return pixels;
}

// Returns the image as 8-bit BGRA with the watermark applied; the null pointer says that there is
// no float image to composite into.
std::vector<std::uint8_t> Renderer::snapshot() {
  std::vector<std::uint8_t> pixels = readImagePixels();
  applyWatermark(pixels.data(), nullptr);
  return pixels;
}

void Renderer::applyWatermark(std::uint8_t* pixels8, float* pixelsFloat) {
  // 1.
  const LightingSettings& s = stills_.frameLighting();
  // The negated comparisons also hold for NaN, so a NaN setting counts as no watermark. Frames
  // that are not stills return here, as do those whose watermark is already in the post data.
  if (!stills_.producing() || postChain.watermarkInData() || !(s.watermarkEnabled >= 0.5f) ||
      !(s.watermarkId >= 0.5f) || !(s.watermarkOpacity > 0.0f)) {
    return;
  }
  // 2. The decoded image of the id, once per id.
  const float id = std::round(s.watermarkId);
  const MipLevel& source = watermark_.image(
      id,
      [](float imageId) {
        const PlateImage plate = loadBackgroundPlate(postImagePathById(imageId));
        MipLevel level;
        level.width = static_cast<std::uint32_t>(plate.width);
        level.height = static_cast<std::uint32_t>(plate.height);
        level.pixels = plate.pixels;
        return toPremultipliedSrgb(level);
      },
      [](float imageId, const char* message) { reportPostImageDisabled(imageId, message); });
  // 3, 4.
  if (source.width == 0) return;
  const std::uint32_t W = outputWidth(), H = outputHeight();
  // Elements 0 and 2 are the left and right edges, so their difference is the width in output
  // pixels to which the image is reduced.
  const std::array<float, 4> rect =
      watermarkRect(static_cast<float>(W), static_cast<float>(H), source.width, source.height,
                    static_cast<std::int32_t>(std::lround(s.watermarkPosition)), s.watermarkSize, s.watermarkMargin);
  // 5. The reduction, once per rectangle width.
  const MipLevel& reduced = watermark_.reducedFor(rect[2] - rect[0]);
  // 6 to 8.
  const float opacity = std::clamp(s.watermarkOpacity, 0.0f, 1.0f);
  compositeWatermark(reduced, rect, opacity, W, H, pixels8, pixelsFloat);
  platform::writeLogLine("WATERMARK applied id=" + platform::formatGeneral(id) + " rect=" +
                         platform::formatGeneral(rect[0]) + "," + platform::formatGeneral(rect[1]) + "," +
                         platform::formatGeneral(rect[2]) + "," + platform::formatGeneral(rect[3]) +
                         " opacity=" + platform::formatGeneral(opacity));
}

// The interim output image: a plain mid grey, opaque.
Renderer::Renderer(std::uint32_t width, std::uint32_t height) {
  makePlainOutputImage(width, height);
}

// Sets the output size and the host image together. readImagePixels relies on that match when
// there is no output texture: a 2 by 1 image takes 8 bytes.
void Renderer::makePlainOutputImage(std::uint32_t width, std::uint32_t height) {
  renderSize_.setOutput(width, height);
  outputImage_.assign(std::size_t{width} * height * 4, 0);
  for (std::size_t i = 0; i < outputImage_.size(); i += 4) {
    outputImage_[i] = outputImage_[i + 1] = outputImage_[i + 2] = 0x80;
    outputImage_[i + 3] = 0xff;
  }
}

// Takes the snapshot before the output file is opened, so a failed readback leaves the target
// untouched. Everything is then written to a temporary path, and commit comes last, so an
// exception on the way ends the call before the target is replaced.
void Renderer::saveImage(const std::filesystem::path& path, bool replaceExisting) {
  const std::vector<std::uint8_t> pixels = snapshot();
  const std::uint32_t width = outputWidth();
  const std::uint32_t height = outputHeight();
  if (pixels.size() != std::size_t{width} * height * 4)
    throw std::logic_error("The snapshot does not match the output size.");
  // Only .jpg and .jpeg select JPEG, in any letter case. Every other extension, or none, is
  // written as PNG data under the given name.
  const std::string extension = platform::asciiFold(path.extension().string());
  const bool jpeg = extension == ".jpg" || extension == ".jpeg";

  OutputFile output(path, replaceExisting);
  platform::EncodeOptions options;
  options.dotsPerInch = 96;
  std::string bytes;
  if (jpeg) {
    // JPEG has no alpha, so the fourth byte is dropped: the pixel at byte 8 of the source goes to
    // byte 6 here.
    std::vector<std::uint8_t> bgr(std::size_t{width} * height * 3);
    for (std::size_t i = 0, o = 0; i < pixels.size(); i += 4, o += 3) {
      bgr[o] = pixels[i];
      bgr[o + 1] = pixels[i + 1];
      bgr[o + 2] = pixels[i + 2];
    }
    options.format = platform::ImageFormat::jpeg;
    options.jpegQuality = 0.95f;
    bytes = platform::encodeImage({width, height, platform::PixelLayout::bgr8, bgr.data(), 0}, options);
  } else {
    options.format = platform::ImageFormat::png;
    bytes = platform::encodeImage({width, height, platform::PixelLayout::bgra8, pixels.data(), 0}, options);
  }
  // The file is synced and closed before the metadata step, which opens the same temporary path by
  // name.
  platform::File file = platform::File::open(output.temporaryPath(), platform::File::Mode::createTruncate);
  file.write(bytes.data(), bytes.size());
  file.sync();
  file.close();
  // Done before commit, so the file appears at its final path with its metadata already in place.
  embedPanoramaMetadata(output.temporaryPath(), stills_.frameLighting(), width, height, path);
  output.commit();
}
