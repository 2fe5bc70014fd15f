/*
 * Records the GPU work that turns a traced frame into the displayed image, either through DLSS Ray
 * Reconstruction or through the upscaler. For Ray Reconstruction, a build step creates the inputs
 * pass, output, guide textures and feature, and a record step then fills the guides from the
 * trace's records and evaluates the feature on them. Both paths describe the camera with the same
 * input constants and share one output texture and display pipeline, which the Upscaler object
 * keeps. The build must have succeeded before the first Ray Reconstruction recording.
 */
#include "denoise/denoiser_passes.h"

#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "denoise/denoiser_resources.h"
#include "denoise/dlss_feature.h"
#include "denoise/dlss_probe.h"
#include "denoise/upscaler.h"
#include "denoise/viewport_denoiser.h"
#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace {
namespace denoiser_passes_local {

// The largest kernel file the read is asked to accept, 1 MiB.
constexpr std::uint64_t kMaxKernelBytes = 1 << 20;
constexpr std::uint32_t kInputsHeapDescriptors = 8;  // 0..6 the guides, 7 the energy passes'

constexpr std::array<const char*, 5> kQualityNames = {"DLAA", "Quality", "Balanced", "Performance", "UltraPerformance"};

struct Guide {
  const char* name;
  DXGI_FORMAT format;
};
// In the order of the inputs heap and of the Ray Reconstruction form's guides.
constexpr std::array<Guide, 7> kGuides = {{{"dlssColor", DXGI_FORMAT_R16G16B16A16_FLOAT},
                                           {"dlssDiffuseAlbedo", DXGI_FORMAT_R8G8B8A8_UNORM},
                                           {"dlssSpecularAlbedo", DXGI_FORMAT_R16G16B16A16_FLOAT},
                                           {"dlssNormalRoughness", DXGI_FORMAT_R16G16B16A16_FLOAT},
                                           {"dlssDepth", DXGI_FORMAT_R32_FLOAT},
                                           {"dlssMotion", DXGI_FORMAT_R16G16_FLOAT},
                                           {"dlssSpecHitDistance", DXGI_FORMAT_R16_FLOAT}}};
// The values index kGuides and rr.guide alike, so a change of order must be made in both places
// and in the registers the kernel uses.
enum GuideIndex { kColour, kDiffuse, kSpecular, kNormal, kDepth, kMotion, kHitDistance };

// Rounds up so that a partly covered 8x8 group still runs: 1920 pixels need 240 groups and 1921
// need 241.
std::uint32_t groupsOf(std::uint32_t pixels) { return (pixels + 7) / 8; }

std::string size(std::uint32_t w, std::uint32_t h) { return platform::formatUInt(w) + "x" + platform::formatUInt(h); }

// HALVANE_RR_PRESET read into eight characters: D, E or F (either case) first give 4, 5 or 6; anything
// else, and a value too long for the buffer, keeps 6.
std::uint32_t requestedPreset() {
  const std::string value = platform::environmentString("HALVANE_RR_PRESET", 8);
  if (value.empty()) return 6;
  switch (std::toupper(static_cast<unsigned char>(value[0]))) {
    case 'D': return 4;
    case 'E': return 5;
    default: return 6;
  }
}

// The root signature of "dlss-inputs": 44 constants at b0, root views at u7 and u8, a table of the
// seven guides from u0, a root view at t6.
ComPtr<ID3D12RootSignature> makeInputsRoot(ID3D12Device* device) {
  // Seven writable views from u0 in space 0, starting at the first descriptor of the table.
  D3D12_DESCRIPTOR_RANGE range{D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 7, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[5]{};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // The count is in 32-bit values, hence the division by 4; recordRayReconstruction uploads the
  // same number. The places in this array are the root indices 0 to 4 that it binds by, so the two
  // must change together.
  parameters[0].Constants = {0, 0, sizeof(kernels::DlssInputConstants) / 4};
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  parameters[1].Descriptor = {7, 0};
  parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  parameters[2].Descriptor = {8, 0};
  parameters[3].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[3].DescriptorTable = {1, &range};
  parameters[4].ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
  parameters[4].Descriptor = {6, 0};
  return denoiser_resources::makeRootSignature(device, parameters, 5, "DLSS inputs root signature", "DLSS inputs root");
}

void textureView(ID3D12Device* device, ID3D12Resource* texture, DXGI_FORMAT format, D3D12_CPU_DESCRIPTOR_HANDLE at) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC v{};
  v.Format = format;
  v.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  v.Texture2D = {0, 0};
  device->CreateUnorderedAccessView(texture, nullptr, &v, at);
}

// The guides from one state to the other, in one barrier call.
void transitionGuides(ID3D12GraphicsCommandList* list, const RayReconstructionDenoiser& rr, D3D12_RESOURCE_STATES before,
                      D3D12_RESOURCE_STATES after) {
  // One call for the whole set lets the driver handle the transitions together. Each guide must
  // really be in the before state, as D3D12 does not correct a wrong one.
  std::array<D3D12_RESOURCE_BARRIER, RayReconstructionDenoiser::kGuides> barriers{};
  for (std::size_t i = 0; i < barriers.size(); ++i) barriers[i] = denoiser_resources::transition(rr.guide(i), before, after);
  list->ResourceBarrier(static_cast<UINT>(barriers.size()), barriers.data());
}

}  // namespace denoiser_passes_local
}  // namespace

namespace denoiser_passes {

kernels::DenoiserInputConstants denoiserInputConstants(const kernels::FrameBlock& f, std::uint32_t jitterIndex,
                                                       std::uint32_t tw, std::uint32_t th) {
  kernels::DenoiserInputConstants c;
  c.previousViewProjection = f.previousViewProjection;
  c.eye = f.eye;
  c.tanHalfFov = f.tanHalfFov;
  c.forward = f.forward;
  c.aspect = f.aspect;
  c.right = f.right;
  c.traceWidth = tw;
  c.up = f.up;
  c.traceHeight = th;
  c.offsetChange = f.offsetChange;
  c.referenceInstance = f.referenceInstance;
  // On odd jitter indices this is the pixel count of the trace, on even ones 0. A trace of
  // 1280x720 gives 921600 at index 3 and 0 at index 4.
  c.oddJitterPixels = (jitterIndex & 1) != 0 ? tw * th : 0;
  return c;
}

ComPtr<ID3D12Resource> createDlssTexture(ID3D12Device* device, std::uint32_t width, std::uint32_t height,
                                         DXGI_FORMAT format, const char* name) {
  return denoiser_resources::makeUavTexture(device, format, width, height, name, "DLSS texture");
}

const char* dlssQualityName(std::uint32_t quality) {
  // A quality beyond the table gets the last name, so the lookup stays inside the array.
  return denoiser_passes_local::kQualityNames[quality < 5 ? quality : 4];
}

// Makes or refreshes everything recordRayReconstruction needs. The inputs pass and the display
// pipeline are made once, the output only when its size changes, and the guides and the feature at
// every call. A failed step throws; what earlier steps have stored by then stays and is found
// again by the next call. Since the guides are replaced here, their descriptors in the inputs heap
// are rewritten as well.
void buildRayReconstruction(const DenoiserBuildContext& c, RayReconstructionDenoiser& rr, Upscaler& upscaler,
                            std::uint32_t quality, std::uint32_t rw, std::uint32_t rh, std::uint32_t outW,
                            std::uint32_t outH) {
  namespace local = denoiser_passes_local;
  ID3D12Device* device = c.device;
  // 1. The inputs pass with its heap.
  if (!rr.hasInputsPass()) {
    ComPtr<ID3D12RootSignature> root = local::makeInputsRoot(device);
    std::string bytes;
    try {
      bytes = platform::readFile(c.kernelFolder / "dlss-inputs.dxil", local::kMaxKernelBytes);
    } catch (const std::exception&) {
      // Any read failure, whether a missing file or one that is too large, becomes this one
      // message with the kernel's name.
      throw std::runtime_error("Cannot open dlss-inputs.dxil");
    }
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = root.Get();
    // The description only points into bytes, which must therefore live until the pipeline has
    // been created.
    desc.CS = {bytes.data(), bytes.size()};
    ComPtr<ID3D12PipelineState> pipeline;
    throwIfFailed(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(pipeline.GetAddressOf())), "DLSS inputs pipeline");
    const D3D12_DESCRIPTOR_HEAP_DESC heapDesc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, local::kInputsHeapDescriptors,
                                              D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ComPtr<ID3D12DescriptorHeap> heap;
    throwIfFailed(device->CreateDescriptorHeap(&heapDesc, IID_PPV_ARGS(heap.GetAddressOf())), "DLSS inputs heap");
    // Handed over only when all three objects exist, so a throw above leaves no half-made pass and
    // the next call starts this part again.
    rr.keepInputsPass(std::move(root), std::move(pipeline), std::move(heap));
  }
  // 2. The display pass, shared with the upscaler.
  if (!upscaler.displayPipeline()) upscaler.keepDisplayPipeline(c.loadPipeline("fsr-display.dxil"));
  // 3. The output, shared with the upscaler, at the output size.
  if (!upscaler.output() || upscaler.output()->GetDesc().Width != outW || upscaler.output()->GetDesc().Height != outH) {
    ComPtr<ID3D12Resource> output = createDlssTexture(device, outW, outH, DXGI_FORMAT_R16G16B16A16_FLOAT, "fsrOutput");
    // The shared heap's slot still describes the old texture, or none, so its view is written
    // together with every new output.
    local::textureView(device, output.Get(), DXGI_FORMAT_R16G16B16A16_FLOAT, c.viewSlot(kernels::kFsrOutputSlot));
    upscaler.keepOutput(std::move(output));
  }
  // 4. The guides at the render size, their views at descriptors 0..6 of the inputs heap.
  const D3D12_CPU_DESCRIPTOR_HANDLE first = rr.inputsHeap()->GetCPUDescriptorHandleForHeapStart();
  const std::uint32_t increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  // Ties the format table to the number of guides the class holds, because the callback below
  // indexes the table with the class's index.
  static_assert(local::kGuides.size() == RayReconstructionDenoiser::kGuides);
  rr.remakeGuides([&](std::size_t i) {
    ComPtr<ID3D12Resource> guide = createDlssTexture(device, rw, rh, local::kGuides[i].format, local::kGuides[i].name);
    // Guide i gets descriptor i, as the root signature's table expects; with an increment of 32,
    // guide 3 lies 96 bytes after the heap's start.
    local::textureView(device, guide.Get(), local::kGuides[i].format, {first.ptr + i * increment});
    return guide;
  });
  // 5, 6. The feature with the requested preset, on the frame's list.
  const std::uint32_t preset = local::requestedPreset();
  // The description's defaults are the rest: hardware depth, roughness packed in the normals, high
  // dynamic range, depth not inverted, motion not jittered, automatic exposure.
  DlssCreateDesc desc;
  desc.kind = 0;
  desc.quality = quality;
  desc.renderWidth = rw;
  desc.renderHeight = rh;
  desc.outputWidth = outW;
  desc.outputHeight = outH;
  desc.renderPreset = preset;
  auto feature = std::make_unique<DlssFeature>();
  // The clock is read right around the create call, so create_ms is the time this thread spent in
  // it and not the time the GPU takes for the recorded work.
  const auto start = platform::steadyNow();
  feature->create(c.list, desc);
  const auto createMs = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow() - start).count();
  // 7. The smallest render size for dynamic resolution. The feature is kept with its sizes, and its
  // next evaluation starts a new history.
  std::uint32_t minW = 0, minH = 0;
  if (!dlssMinimumRenderSize(false, quality, outW, outH, minW, minH)) {
    // Without an answer the minimum is the render size itself, which leaves dynamic resolution no
    // room to go lower.
    minW = rw;
    minH = rh;
  }
  // Comes after the feature's creation and the size query, so a throw in create never reaches this
  // hand-over.
  rr.noteBuilt(std::move(feature), quality, rw, rh, minW, minH);
  // 8.
  const char presetLetter = static_cast<char>('D' + (preset - 4));
  platform::writeLogLine(std::string("DLSS-RR ready quality=") + dlssQualityName(quality) + " render=" +
                         local::size(rw, rh) + " display=" + local::size(outW, outH) + " preset=" + presetLetter +
                         " (requested; NGX cannot report the preset in use) create_ms=" + platform::formatInt(createMs));
}

// Records the inputs pass and the evaluation for a trace of tw by th pixels. The guides must be in
// the unordered access state on entry and are back in it on return, also when the evaluation
// throws. The list's compute root signature, pipeline and descriptor heap are replaced and not
// restored, so later passes must bind their own. The image goes to output, whose state is not
// changed here.
void recordRayReconstruction(const DenoiserPassContext& c, RayReconstructionDenoiser& rr, const NrdResources& records,
                             ID3D12Resource* output, D3D12_GPU_VIRTUAL_ADDRESS scene, std::uint32_t tw,
                             std::uint32_t th, bool& historyReset) {
  namespace local = denoiser_passes_local;
  ID3D12GraphicsCommandList* list = c.list;
  const kernels::FrameBlock& f = *c.frame;
  // 1. The inputs pass over the trace: the guides from the per-pixel records the trace wrote.
  if (!records.pixelRecords || !records.surfaceRecords || !rr.feature() || !rr.hasInputsPass()) {
    throw std::runtime_error("DLSS-RR: inputs not ready");
  }
  // The trace's writes to the records must be finished before the dispatch below uses them; null
  // names no single resource.
  c.uavBarrier(nullptr);
  kernels::DlssInputConstants k;
  k.common = denoiserInputConstants(f, c.jitterIndex, tw, th);
  // Set before the root arguments, because changing the root signature drops the arguments bound
  // earlier.
  list->SetComputeRootSignature(rr.inputsRootSignature());
  list->SetPipelineState(rr.inputsPipeline());
  ID3D12DescriptorHeap* heaps[] = {rr.inputsHeap()};
  // The table bound at index 3 points into this heap, so the heap has to be set first.
  list->SetDescriptorHeaps(1, heaps);
  list->SetComputeRoot32BitConstants(0, sizeof(k) / 4, &k, 0);
  // Index 1 is register u7 and index 2 is u8. Both are raw addresses without a size, so swapped
  // buffers would raise no error at this point.
  list->SetComputeRootUnorderedAccessView(1, records.surfaceRecords->GetGPUVirtualAddress());
  list->SetComputeRootUnorderedAccessView(2, records.pixelRecords->GetGPUVirtualAddress());
  list->SetComputeRootDescriptorTable(3, rr.inputsHeap()->GetGPUDescriptorHandleForHeapStart());
  list->SetComputeRootShaderResourceView(4, scene);
  // A trace of 1280x720 runs 160x90 groups. The guides have the full render size, so a smaller
  // trace covers only a part of them.
  list->Dispatch(local::groupsOf(tw), local::groupsOf(th), 1);

  // 2. The evaluation reads the guides and writes the output.
  constexpr auto kWrite = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  constexpr auto kRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
  // Besides changing the state, the transition makes the evaluation wait for the inputs pass's
  // writes.
  local::transitionGuides(list, rr, kWrite, kRead);
  DlssResources in;
  in.color = rr.guide(local::kColour);
  in.depth = rr.guide(local::kDepth);
  in.motionVectors = rr.guide(local::kMotion);
  in.diffuseAlbedo = rr.guide(local::kDiffuse);
  in.specularAlbedo = rr.guide(local::kSpecular);
  in.normals = rr.guide(local::kNormal);
  in.specularHitDistance = rr.guide(local::kHitDistance);
  in.output = output;
  const kernels::NrdCamera camera = kernels::nrdCamera(f);
  DlssFrame values;
  values.renderWidth = tw;
  values.renderHeight = th;
  // The evaluation gets the jitter with its sign turned on both axes: (0.25, -0.125) is passed as
  // (-0.25, 0.125).
  values.jitterX = -c.jitter[0];
  values.jitterY = -c.jitter[1];
  // The scale multiplies the motion guide's values, so a horizontal motion of 0.01 at a trace
  // width of 1280 counts as 12.8 pixels. It follows the trace size, not the guide's full size.
  values.motionScaleX = static_cast<float>(tw);
  values.motionScaleY = static_cast<float>(th);
  values.reset = rr.resetHistory() || (f.frameFlags & kernels::kFlagResetHistory) != 0;
  // Written before the evaluation, so the caller learns of the reset even when evaluate throws.
  historyReset = values.reset;
  values.frameTimeDeltaMs = static_cast<float>(c.frameTimeMs);
  values.preExposure = 1.0f;
  // These pointers lead into camera, which has to stay alive until evaluate returns.
  values.worldToView = camera.worldToView.data();
  values.viewToClip = camera.viewToClip.data();
  try {
    rr.feature()->evaluate(list, in, values);
  } catch (...) {
    // Without this the guides would stay readable after a failure, and the next recording's
    // barrier would name a wrong before state.
    local::transitionGuides(list, rr, kRead, kWrite);
    throw;
  }
  local::transitionGuides(list, rr, kRead, kWrite);
}

// Records the upscaler over a trace of tw by th pixels and then the display pass at the output
// size. It relies on the upscaler already holding its output and display pipeline. The records
// must be writable on entry.
void recordUpscale(const DenoiserPassContext& c, Upscaler& upscaler, ID3D12Resource* records, std::uint32_t tw,
                   std::uint32_t th, std::uint32_t outW, std::uint32_t outH) {
  // The input pass over the trace reads the composed records; the upscaler gives them back writable.
  c.uavBarrier(nullptr);
  c.transition(records, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  const kernels::FrameBlock& f = *c.frame;
  UpscaleFrame u;
  u.records = records;
  u.inputTable = c.heap->GetGPUDescriptorHandleForHeapStart();
  // Table slots count from heapBase and not from the start of the heap, and the sum is widened to
  // 64 bits before it is multiplied into a byte offset.
  u.inputTable.ptr += static_cast<UINT64>(c.heapBase + kernels::kFsrFirstInputSlot) *
                      c.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  u.common = denoiserInputConstants(f, c.jitterIndex, tw, th);
  u.traceWidth = tw;
  u.traceHeight = th;
  u.frameTimeMs = static_cast<float>(c.frameTimeMs);
  u.tanHalfFov = f.tanHalfFov;
  u.aspect = f.aspect;
  // Only the frame's own flag asks for a new history here, whereas Ray Reconstruction also heeds
  // the one its object keeps.
  u.resetHistory = (f.frameFlags & kernels::kFlagResetHistory) != 0;
  upscaler.record(c.list, u);
  // The display pass reads what the upscaler has just written, so those writes must be finished
  // first.
  c.uavBarrier(upscaler.output());

  // The display pass over the output, on the shared bindings.
  c.bindShared();
  // Set after bindShared, so that the pipeline runs with the shared bindings and not with what the
  // upscaler left on the list.
  c.list->SetPipelineState(upscaler.displayPipeline());
  // Sized by the output and not by the trace: 1920x1080 takes 240x135 groups.
  c.list->Dispatch(denoiser_passes_local::groupsOf(outW), denoiser_passes_local::groupsOf(outH), 1);
}

}  // namespace denoiser_passes
