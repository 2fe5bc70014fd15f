// The trace bindings: the root parameters every path-tracing kernel reads and the two constant
// buffers of the frame (layouts in kernels/bindings.h).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/failure.h"
#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "renderer/post_constants.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_bindings_local {

// Gathers what a frame's trace reads and records it on the command list through traceBindings_.
// recordBindings drives the work: it collects buffer addresses into a context, has the root views
// recorded, fills the frame block from the camera, accumulation and selection state, then calls
// buildLightingConstants and has both constant blocks recorded. The lighting block starts as a
// byte copy of the post constants, and single 4-byte words are then overwritten at fixed offsets.
// The order matters, because the lighting step reads the highlighted object back from the frame
// block handed over just before it.
template <typename T>
void putAt(std::array<std::uint8_t, kernels::kLightingConstantsBytes>& block, std::uint32_t offset, T value) {
  // The copy is fixed at four bytes, so a bool or a double stops the build here instead of leaving
  // a wrong word in the block. Callers cast to float or std::uint32_t first.
  static_assert(sizeof(T) == 4);
  std::memcpy(block.data() + offset, &value, 4);
}

D3D12_GPU_VIRTUAL_ADDRESS addressOf(ID3D12Resource* resource) {
  // A resource that does not exist yet gives address 0, the same value traceRootView returns for a
  // parameter it does not know.
  return resource ? resource->GetGPUVirtualAddress() : 0;
}

D3D12_GPU_VIRTUAL_ADDRESS addressOf(const ComPtr<ID3D12Resource>& resource) { return addressOf(resource.Get()); }

}  // namespace renderer_bindings_local
}  // namespace

D3D12_GPU_VIRTUAL_ADDRESS Renderer::traceRootView(std::uint32_t parameter) const {
  using namespace kernels;
  // An address that traceBindings_ already holds for the parameter wins; 0 means it has none, and
  // the scene's own buffers below are asked.
  if (const D3D12_GPU_VIRTUAL_ADDRESS bound = traceBindings_.boundRootView(parameter)) return bound;
  switch (parameter) {
    // Both scene parameters get the same static top level; moving objects have their own structure
    // under kRootMovingScene.
    case kRootScene:
    case kRootShadowScene:
      return renderer_bindings_local::addressOf(accelerationScenes.staticTopLevel());
    case kRootMovingScene:
      return renderer_bindings_local::addressOf(accelerationScenes.dynamicTopLevel());
    case kRootPositions:
      return renderer_bindings_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::positions));
    case kRootIndices:
      return renderer_bindings_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::indices));
    case kRootFaceColours:
      return renderer_bindings_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::faceColours));
    case kRootEnvironment:
      return renderer_bindings_local::addressOf(skyEnvironment.map());
    case kRootEnvironmentAlias:
      return renderer_bindings_local::addressOf(skyEnvironment.alias());
    case kRootShadingNormals:
      return renderer_bindings_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::shadingNormals));
    case kRootInstanceMeshes:
      return renderer_bindings_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::instanceMeshes));
    case kRootMaterialFaces:
      return renderer_bindings_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::faceRecords));
    case kRootMeshOffsets:
      return renderer_bindings_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::meshOffsets));
    case kRootLightBuffer:
      return renderer_bindings_local::addressOf(lights.buffer());
    case kRootInstances:
      return renderer_bindings_local::addressOf(accelerationScenes.staticDescBuffer());
    case kRootMaterialRecords:
      return renderer_bindings_local::addressOf(sceneBuffers_.materialRecordBuffer());
    case kRootTextureTable:
      return renderer_bindings_local::addressOf(sceneBuffers_.textureTableBuffer());
    case kRootEmitters:
      return renderer_bindings_local::addressOf(emitters.buffer());
    // recordBindings asks for each index below kRootViewCount, so an index without a case must
    // give 0 rather than fail.
    default:
      return 0;
  }
}

// Works on a copy of the settings, so the depth override for this frame does not reach
// frame.settings. Words written with putAt replace what fillPostConstants left at the same offset,
// so they have to come after the block copy.
void Renderer::buildLightingConstants(FrameDecisions& frame) {
  LightingSettings effective;
  effectiveLightingSettings(effective, frame.settings);
  effective.pathDepth = static_cast<float>(frame.pathDepth);
  // A navigation light-cache frame traces to the final depth; the cache ends its paths at the traced depth.
  if (frame.lightCacheNavigation) effective.pathDepth = static_cast<float>(finalPathDepth(frame.settings.pathDepth));
  // With the GPU bake's cloud shadow the kernels dim the sun themselves.
  const std::int32_t cloudState = clouds.stateCode();
  const bool cloudShadow = (static_cast<std::uint32_t>(cloudState) & kernels::kCloudStateShadow) != 0;
  const PostConstants post = fillPostConstants(effective, lights.lightCount(), static_cast<std::uint32_t>(skyEnvironment.importance()),
                                               cloudShadow);
  // The whole struct is copied over the block, so a field added to PostConstants without the
  // matching change in kLightingConstantsBytes must not build.
  static_assert(sizeof(PostConstants) == kernels::kLightingConstantsBytes);
  TraceBindings::LightingBlock lightingConstants{};
  std::memcpy(lightingConstants.data(), &post, sizeof(post));
  using namespace kernels::lighting;
  // Used only for the fog mode: one idle, high-quality, panorama or render-element condition is
  // enough to make the frame count as not interactive.
  const bool interactive = !frame.idle && !frame.highQuality && frame.panoramaMode == 0 && stills_.elements().selected == 0;
  renderer_bindings_local::putAt(lightingConstants, kCloudState, static_cast<float>(cloudState));
  if (cloudShadow) {
    // Four consecutive floats: i = 3 lands 12 bytes after kCloudShadow. Without a cloud shadow
    // these words keep their values from fillPostConstants.
    for (std::uint32_t i = 0; i < 4; ++i) renderer_bindings_local::putAt(lightingConstants, kCloudShadow + 4 * i, clouds.shadowPlacement()[i]);
  }
  const std::array<float, 2> candidates = lightCandidates(configuredLightCandidates(), frame.moving);
  renderer_bindings_local::putAt(lightingConstants, kLightCandidates, candidates[0]);
  renderer_bindings_local::putAt(lightingConstants, kSecondaryCandidates, candidates[1]);
  renderer_bindings_local::putAt(lightingConstants, kFogMode,
        fogModeValue(frame.settings, static_cast<std::int32_t>(switches_.fogInteractiveLevel), interactive));
  renderer_bindings_local::putAt(lightingConstants, kOutsideTreeLights, static_cast<float>(lights.outsideTreeLightCount()));
  viewportDenoiser_->noteFrameKind(frame.denoiserKind);
  std::uint32_t features = kernelFeatureFlags();
  // The idle bit belongs to the frame, so it is added to the renderer's flags here and not inside
  // kernelFeatureFlags.
  if (frame.idle) features |= kernels::kFeatureIdle;
  renderer_bindings_local::putAt(lightingConstants, kFeatureFlags, features);
  renderer_bindings_local::putAt(lightingConstants, kElementWord, elementRange(stills_.elements()));
  // Written only while an object is highlighted; otherwise the word from fillPostConstants stands.
  if (traceBindings_.frameConstants().frame.highlightObject != kernels::kNoPixel) renderer_bindings_local::putAt(lightingConstants, kSelectionValid, selection_.resultValid());
  // Either source makes the frame banded. The option bit is set again below, so the bit and the
  // two band words agree even when only frame.banded() reported it.
  const bool banded = (frame.optionWord & kernels::kOptionBanded) != 0 || frame.banded();
  // The displayed pixels are written again after the trace by the frame's display pass, or in an idle
  // frame by the copy of the idle display, so the trace leaves them alone.
  const std::uint32_t displayLater = frame.idle || displayPassAfterTrace(frame) ? kernels::kOptionDisplayLater : 0u;
  // A frame that keeps the denoised image leaves the displayed pixels and the post input as they are.
  const std::uint32_t displayKept = frame.denoiserHeld ? kernels::kOptionDisplayKept : 0u;
  // The NRD path reads the denoiser's per-pixel records only through the upscaler's inputs pass.
  const bool recordsUnread = (frame.denoiserKind == 1 || frame.denoiserKind == 2) && !frame.fsrUsed;
  const std::uint32_t noRecords = recordsUnread ? kernels::kOptionNoDenoiserRecords : 0u;
  const std::uint32_t oneColour = skyEnvironment.oneColour() ? kernels::kOptionOneColourEnvironment : 0u;
  renderer_bindings_local::putAt(lightingConstants, kOptionWord,
        frame.optionWord | (banded ? kernels::kOptionBanded : 0u) | displayLater | displayKept | noRecords | oneColour);
  // Each band word holds a row in its upper 16 bits. For rows 270 to 540 at a trace width of 1920,
  // the start is 270 * 65536 = 17694720 and the end is 540 * 65536 + 1920 = 35391360. Rows and
  // width must stay below 65536 or they run into each other. An unbanded frame writes 0 to both.
  renderer_bindings_local::putAt(lightingConstants, kBandStart, banded ? frame.bandFirstRow * 65536u : 0u);
  renderer_bindings_local::putAt(lightingConstants, kBandEnd, banded ? frame.bandEndRow * 65536u + frame.traceWidth : 0u);
  renderer_bindings_local::putAt(lightingConstants, kVisibleLights, lights.visibleLightCount());
  renderer_bindings_local::putAt(lightingConstants, kCameraVisibleLights, lights.cameraVisibleLightCount());
  traceBindings_.useLightingConstants(lightingConstants);
}

TraceBindings::BufferMaker Renderer::bufferMaker() {
  // The function captures this, so it must not be kept or called after the renderer is gone.
  return [this](ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                D3D12_RESOURCE_STATES initialState, bool uav, const char* label) {
    createBuffer(out, size, heapType, initialState, uav, label);
  };
}

// Runs more than once in a frame: the cache steps call it again with firstCall false after passes
// of their own. Apart from the NRD transition everything is recorded anew each time, so whatever
// is added here must bear repeating within a frame.
void Renderer::recordBindings(FrameDecisions& frame, bool firstCall) {
  using namespace kernels;
  TraceBindings::Context context;
  context.device = device.Get();
  context.list = commandList.Get();
  context.rootSignature = kernelSets_.rootSignature();
  context.pipeline = kernelChoice_.primaryKernel();
  context.heap = uavHeap.Get();
  context.makeBuffer = bufferMaker();
  const std::array<std::uint32_t, 2> out = frameOutputSize();
  // Widened before the multiplication, so the pixel count is computed in 64 bits.
  context.outputPixels = std::uint64_t{out[0]} * out[1];
  for (std::uint32_t p = 0; p < TraceBindings::kRootViewCount; ++p) context.sceneViews[p] = traceRootView(p);
  // The per-pixel records of the NRD and DLSS Ray Reconstruction paths take the guide parameters.
  const NrdResources& records = viewportDenoiser_->resources();
  // Both buffers must exist before either guide is set; otherwise the two guide addresses keep the
  // context's defaults.
  if (frame.denoiserKind >= 1 && frame.denoiserKind <= 3 && records.pixelRecords && records.surfaceRecords) {
    context.denoiserGuide1 = records.pixelRecords->GetGPUVirtualAddress();
    context.denoiserGuide2 = records.surfaceRecords->GetGPUVirtualAddress();
  }
  context.deltaKernel = kernelChoice_.deltaKernel() != nullptr;
  context.denoisedFrame = frame.viewportDenoiser;
  // The fog address and its pass word are set together, and only when the pass is running and its
  // buffer exists.
  if (fogPass_.running() && fogPass_.inscatterBuffer()) {
    context.fogInscatter = fogPass_.inscatterBuffer()->GetGPUVirtualAddress();
    FogPassWordParts parts = fogWordParts(*this);
    context.fogPassWord = fogPassWord(parts);
  }

  // 1 to 4. Buffers, root signature, pipeline, heap, root views and descriptor tables.
  traceBindings_.recordRoots(context);

  // 5. The NRD inputs become writable before the trace writes them.
  NrdDenoiser* nrd = viewportDenoiser_->nrd();
  // Limited to the first recording of the frame, so the repeats after the cache passes do not ask
  // for the same transition again.
  if (firstCall && frame.viewportDenoiser && !frame.idle && nrd) nrd->transitionInputs(commandList.Get());

  // 6. Frame constants.
  FrameBlock f;
  const FrameCamera& cam = frameCameraState_.frameCamera();
  f.eye = cam.eye;
  f.tanHalfFov = cam.tanHalfFov;
  f.forward = cam.forward;
  f.aspect = cam.aspect;
  f.right = cam.right;
  f.traceWidth = frame.traceWidth;
  f.up = cam.up;
  f.traceHeight = frame.traceHeight;
  f.sampleCount = accumulation_.sampleCount();
  f.pickPixel = kNoPixel;
  if (selection_.pickPending()) {
    const std::uint32_t pickPixel = selection_.pickPixel();
    const auto [outW, outH] = frameOutputSize();
    // The pick is stored in output pixels, x in the low and y in the high 16 bits, and the kernels
    // need trace pixels. With output 1920 x 1080 and trace 960 x 540, pick (1000, 600) becomes
    // (500, 300), packed as 500 + 65536 * 300 = 19661300. The division rounds down, so a pick
    // inside the output stays inside the trace. The output size must not be zero here.
    const std::uint64_t x = std::uint64_t{pickPixel & 0xFFFFu} * frame.traceWidth / outW;
    const std::uint64_t y = std::uint64_t{pickPixel >> 16} * frame.traceHeight / outH;
    f.pickPixel = static_cast<std::uint32_t>(x + 65536u * y);
  }
  f.highlightObject = selection_.unavailable() && stills_.elements().selected == 0 ? selection_.result().words[0] : kNoPixel;
  f.jitterIndex = static_cast<std::uint32_t>(accumulation_.jitterIndex());
  f.denoiserKind = frame.denoiserKind;
  f.referenceInstance = sceneInstances.referenceInstance();
  f.jitter = accumulation_.frameJitter();
  f.offsetChange = frame.offsetChange;
  f.reserved0 = 0.0f;
  const FrameCameraState& matrices = frameCameraState_;
  // Without a valid previous matrix the current one stands in, which describes a camera that did
  // not move; the history reset flag is set below for the same case.
  f.previousViewProjection =
      matrices.previousMatrixValid() ? matrices.previousViewProjection() : matrices.currentViewProjection();
  std::uint32_t flags = 0;
  // One of these is enough to drop the history: a large move, a settings change that asks for it,
  // no previous matrix, or a new trace size.
  if (frame.bigMove || frame.resetHistoryForSettings || !matrices.previousMatrixValid() || frame.traceSizeChanged) {
    flags |= kFlagResetHistory;
  }
  if (frame.cameraChanged) flags |= kFlagCameraChanged;
  if (frame.objectMoved) flags |= kFlagOffsetChanged;
  if (!viewportDenoiser_->options().thirdFlag || frame.fsrUsed) flags |= kFlagPlainComposite;
  f.frameFlags = flags;
  f.rrTextureDetail = 0.0f;
  f.rrGuideBits = 0;
  f.reserved1 = 0;
  // Must come before buildLightingConstants, which reads highlightObject from the bindings; in the
  // other order it would test the value of an earlier recording.
  traceBindings_.useFrameBlock(f, kernelChoice_.familyOn(KernelChoice::Family::clip));

  // 7, 8. Path depth and the lighting constants.
  buildLightingConstants(frame);

  // 9. Both blocks uploaded and bound; 10. delta output, 11. the fog pass.
  traceBindings_.recordConstants(context);
}
