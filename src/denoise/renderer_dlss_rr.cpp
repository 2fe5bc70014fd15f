// DLSS Ray Reconstruction in the renderer: Renderer::ensureDlssRr takes the NGX status over once,
// decides the render size for the output and quality, and builds the seven guide textures, the
// "dlss-inputs" pass that fills them from the trace's per-pixel records and the feature whenever the
// quality or the render size changes; the frame's path records the inputs pass, the evaluation into
// "fsrOutput" and the display pass.

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include "denoise/denoiser_frame_rules.h"
#include "denoise/denoiser_resources.h"
#include "denoise/dlss_feature.h"
#include "denoise/dlss_probe.h"
#include "denoise/ngx_status.h"
#include "gpu/failure.h"
#include "kernels/bindings.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_dlss_rr_local {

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
enum GuideIndex { kColour, kDiffuse, kSpecular, kNormal, kDepth, kMotion, kHitDistance };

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
  D3D12_DESCRIPTOR_RANGE range{D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 7, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[5]{};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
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

using denoiser_resources::transition;

}  // namespace renderer_dlss_rr_local
}  // namespace

ComPtr<ID3D12Resource> Renderer::createDlssTexture(std::uint32_t width, std::uint32_t height, DXGI_FORMAT format,
                                                   const char* name) {
  return denoiser_resources::makeUavTexture(device.Get(), format, width, height, name, "DLSS texture");
}

bool Renderer::ensureDlssRr(std::uint32_t& renderWidth, std::uint32_t& renderHeight) {
  renderWidth = renderHeight = 0;
  // 1. The take-over of the NGX status, once per renderer.
  if (!rayReconstruction().probed()) {
    NgxStatus status;
    bool copied = false;
    if (!denoiserSession_.startupNgxStatus(status, copied)) return false;  // NRD carries the frame meanwhile
    rayReconstruction().markProbed();
    const std::filesystem::path dataFolder = ngxDataFolder();
    if (!copied) status = initNgx(device.Get(), dataFolder, kernelSets_.folder(), ngxLogEnabled());
    probeDlss(device.Get(), status, kernelSets_.folder(), dataFolder);
    setDlssRrAvailability(status.rrAvailable ? 1 : 0);
    denoiserSession_.noteRrProbe(status.rrAvailable, status.rrText);
  }
  // 2, 3. Available, and no back-off in force (one whose delay has passed is retried).
  if (dlssRrAvailability() != 1) return false;
  if (!denoiserSession_.rrRetryWhenDue(viewportDenoiser_->rayReconstruction())) return false;

  try {
    // 4. The render size of the quality.
    const auto [outW, outH] = frameOutputSize();
    const std::uint32_t quality = std::min<std::uint32_t>(request_.denoiserChoice.dlssQuality, 4);
    std::uint32_t rw = 0, rh = 0;
    if (!dlssOptimalRenderSize(false, quality, outW, outH, rw, rh)) {
      throw std::runtime_error("DLSS-RR has no render size for this output");
    }
    // 5, 6. Kept while nothing changed.
    RayReconstructionDenoiser& rr = rayReconstruction();
    if (rr.takeRecreateRequest()) rr.releaseFeature();
    ID3D12Resource* kept = upscaler->output();
    const bool outputKept = kept && kept->GetDesc().Width == outW && kept->GetDesc().Height == outH;
    if (!(rr.feature() && rr.feature()->isCreated() && rr.quality() == quality && rr.renderWidth() == rw &&
          rr.renderHeight() == rh && outputKept)) {
      // 7. Built again.
      rr.releaseFeature();
      buildDlssRr(quality, rw, rh);
    }
  } catch (const std::exception& e) {
    denoiserSession_.noteRrCreateFailure(rayReconstruction(), e.what());
    return false;
  }
  renderWidth = rayReconstruction().renderWidth();
  renderHeight = rayReconstruction().renderHeight();
  return true;
}

void Renderer::buildDlssRr(std::uint32_t quality, std::uint32_t rw, std::uint32_t rh) {
  const auto [outW, outH] = frameOutputSize();
  RayReconstructionDenoiser& rr = rayReconstruction();
  // 1. The inputs pass with its heap.
  if (!rr.hasInputsPass()) {
    ComPtr<ID3D12RootSignature> root = renderer_dlss_rr_local::makeInputsRoot(device.Get());
    std::string bytes;
    try {
      bytes = platform::readFile(kernelSets_.folder() / "dlss-inputs.dxil", renderer_dlss_rr_local::kMaxKernelBytes);
    } catch (const std::exception&) {
      throw std::runtime_error("Cannot open dlss-inputs.dxil");
    }
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = root.Get();
    desc.CS = {bytes.data(), bytes.size()};
    ComPtr<ID3D12PipelineState> pipeline;
    throwIfFailed(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(pipeline.GetAddressOf())), "DLSS inputs pipeline");
    const D3D12_DESCRIPTOR_HEAP_DESC heapDesc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV,
                                              renderer_dlss_rr_local::kInputsHeapDescriptors,
                                              D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ComPtr<ID3D12DescriptorHeap> heap;
    throwIfFailed(device->CreateDescriptorHeap(&heapDesc, IID_PPV_ARGS(heap.GetAddressOf())), "DLSS inputs heap");
    rr.keepInputsPass(std::move(root), std::move(pipeline), std::move(heap));
  }
  // 2. The display pass, shared with the upscaler.
  if (!upscaler->displayPipeline()) upscaler->keepDisplayPipeline(loadComputePipeline("fsr-display.dxil"));
  // 3. The output, shared with the upscaler, at the output size.
  const auto textureView = [this](ID3D12Resource* texture, DXGI_FORMAT format, D3D12_CPU_DESCRIPTOR_HANDLE at) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC v{};
    v.Format = format;
    v.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    v.Texture2D = {0, 0};
    device->CreateUnorderedAccessView(texture, nullptr, &v, at);
  };
  if (!upscaler->output() || upscaler->output()->GetDesc().Width != outW || upscaler->output()->GetDesc().Height != outH) {
    ComPtr<ID3D12Resource> output = createDlssTexture(outW, outH, DXGI_FORMAT_R16G16B16A16_FLOAT, "fsrOutput");
    textureView(output.Get(), DXGI_FORMAT_R16G16B16A16_FLOAT,
                uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + kernels::kFsrOutputSlot));
    upscaler->keepOutput(std::move(output));
  }
  // 4. The guides at the render size, their views at descriptors 0..6 of the inputs heap.
  const D3D12_CPU_DESCRIPTOR_HANDLE first = rr.inputsHeap()->GetCPUDescriptorHandleForHeapStart();
  const std::uint32_t increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  static_assert(renderer_dlss_rr_local::kGuides.size() == RayReconstructionDenoiser::kGuides);
  rr.remakeGuides([&](std::size_t i) {
    ComPtr<ID3D12Resource> guide =
        createDlssTexture(rw, rh, renderer_dlss_rr_local::kGuides[i].format, renderer_dlss_rr_local::kGuides[i].name);
    textureView(guide.Get(), renderer_dlss_rr_local::kGuides[i].format, {first.ptr + i * increment});
    return guide;
  });
  // 5, 6. The feature with the requested preset, on the frame's list.
  const std::uint32_t preset = renderer_dlss_rr_local::requestedPreset();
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
  const auto start = platform::steadyNow();
  feature->create(commandList.Get(), desc);
  const auto createMs = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow() - start).count();
  // 7. The governor hears of the new feature; 8. the smallest render size for dynamic resolution. The
  // feature is kept with its sizes, and its next evaluation starts a new history.
  traceSizeGovernor_.noteNewFeature();
  std::uint32_t minW = 0, minH = 0;
  if (!dlssMinimumRenderSize(false, quality, outW, outH, minW, minH)) {
    minW = rw;
    minH = rh;
  }
  rr.noteBuilt(std::move(feature), quality, rw, rh, minW, minH);
  // 9, 10.
  const char presetLetter = static_cast<char>('D' + (preset - 4));
  platform::writeLogLine(
      std::string("DLSS-RR ready quality=") + renderer_dlss_rr_local::kQualityNames[quality] +
      " render=" + renderer_dlss_rr_local::size(rw, rh) + " display=" + renderer_dlss_rr_local::size(outW, outH) +
      " preset=" + presetLetter +
      " (requested; NGX cannot report the preset in use) create_ms=" + platform::formatInt(createMs));
  denoiserSession_.noteRrReady(renderer_dlss_rr_local::kQualityNames[quality], rw, rh);
}

void Renderer::recordDlssRrPasses(FrameDecisions& frame) {
  const std::uint32_t tw = frame.traceWidth, th = frame.traceHeight;
  const auto [outW, outH] = frameOutputSize();
  const kernels::FrameBlock& f = traceBindings_.frameConstants().frame;
  bool evaluated = false;
  bool historyReset = false;
  RayReconstructionDenoiser& rr = rayReconstruction();
  try {
    // 1. The inputs pass over the trace: the guides from the per-pixel records the trace wrote.
    const NrdResources& records = viewportDenoiser_->resources();
    if (!records.pixelRecords || !records.surfaceRecords || !rr.feature() || !rr.hasInputsPass()) {
      throw std::runtime_error("DLSS-RR: inputs not ready");
    }
    uavBarrier(nullptr);
    kernels::DlssInputConstants k;
    k.common = denoiserInputConstants(tw, th);
    commandList->SetComputeRootSignature(rr.inputsRootSignature());
    commandList->SetPipelineState(rr.inputsPipeline());
    ID3D12DescriptorHeap* heaps[] = {rr.inputsHeap()};
    commandList->SetDescriptorHeaps(1, heaps);
    commandList->SetComputeRoot32BitConstants(0, sizeof(k) / 4, &k, 0);
    commandList->SetComputeRootUnorderedAccessView(1, records.surfaceRecords->GetGPUVirtualAddress());
    commandList->SetComputeRootUnorderedAccessView(2, records.pixelRecords->GetGPUVirtualAddress());
    commandList->SetComputeRootDescriptorTable(3, rr.inputsHeap()->GetGPUDescriptorHandleForHeapStart());
    commandList->SetComputeRootShaderResourceView(4, traceRootView(kernels::kRootScene));
    commandList->Dispatch(renderer_dlss_rr_local::groupsOf(tw), renderer_dlss_rr_local::groupsOf(th), 1);

    // 2. The evaluation reads the guides and writes the output.
    constexpr auto kWrite = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    constexpr auto kRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
    std::array<D3D12_RESOURCE_BARRIER, 7> barriers{};
    for (std::size_t i = 0; i < barriers.size(); ++i)
      barriers[i] = renderer_dlss_rr_local::transition(rr.guide(i), kWrite, kRead);
    commandList->ResourceBarrier(static_cast<UINT>(barriers.size()), barriers.data());
    DlssResources in;
    in.color = rr.guide(renderer_dlss_rr_local::kColour);
    in.depth = rr.guide(renderer_dlss_rr_local::kDepth);
    in.motionVectors = rr.guide(renderer_dlss_rr_local::kMotion);
    in.diffuseAlbedo = rr.guide(renderer_dlss_rr_local::kDiffuse);
    in.specularAlbedo = rr.guide(renderer_dlss_rr_local::kSpecular);
    in.normals = rr.guide(renderer_dlss_rr_local::kNormal);
    in.specularHitDistance = rr.guide(renderer_dlss_rr_local::kHitDistance);
    in.output = upscaler->output();
    const kernels::NrdCamera camera = kernels::nrdCamera(f);
    DlssFrame values;
    values.renderWidth = tw;
    values.renderHeight = th;
    values.jitterX = -accumulation_.frameJitter()[0];
    values.jitterY = -accumulation_.frameJitter()[1];
    values.motionScaleX = static_cast<float>(tw);
    values.motionScaleY = static_cast<float>(th);
    values.reset = rr.resetHistory() || (f.frameFlags & kernels::kFlagResetHistory) != 0;
    historyReset = values.reset;
    values.frameTimeDeltaMs = static_cast<float>(frameCameraState_.frameTimeStep());
    values.preExposure = 1.0f;
    values.worldToView = camera.worldToView.data();
    values.viewToClip = camera.viewToClip.data();
    try {
      rr.feature()->evaluate(commandList.Get(), in, values);
      evaluated = true;
    } catch (...) {
      for (std::size_t i = 0; i < barriers.size(); ++i)
        barriers[i] = renderer_dlss_rr_local::transition(rr.guide(i), kRead, kWrite);
      commandList->ResourceBarrier(static_cast<UINT>(barriers.size()), barriers.data());
      throw;
    }
    for (std::size_t i = 0; i < barriers.size(); ++i)
      barriers[i] = renderer_dlss_rr_local::transition(rr.guide(i), kRead, kWrite);
    commandList->ResourceBarrier(static_cast<UINT>(barriers.size()), barriers.data());
    // 3. Success.
    rr.noteEvaluated();
  } catch (const std::exception& e) {
    denoiserSession_.noteRrEvaluateFailure(rr, e.what(), tw, th);
  }
  // The energy correction of the evaluated output.
  recordFrameRrEnergy(frame, evaluated, historyReset);

  // The display pass over the output on the shared bindings: the evaluated image, or the trace itself
  // brought to the output by the tone map when the evaluation failed.
  if (timestampQueries) commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 3);
  uavBarrier(nullptr);
  recordBindings(frame, false);
  commandList->SetPipelineState(evaluated ? upscaler->displayPipeline() : tonemapPipeline.Get());
  commandList->Dispatch(renderer_dlss_rr_local::groupsOf(outW), renderer_dlss_rr_local::groupsOf(outH), 1);
}
