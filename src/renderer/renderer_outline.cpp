// The present copy of a frame and the selection outline drawn on the way: the finished image is
// copied into the texture that will be presented, either plainly or through an image copy onto which
// the two outline kernels draw an orange outline around the selected instances.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "kernels/camera_lens.h"
#include "renderer/process_switches.h"
#include "renderer/renderer.h"
#include "renderer/selection_outline.h"

namespace {

constexpr std::uint64_t kMaxOutlineKernelBytes = 64u << 20;
constexpr std::uint64_t kMaxBoundedSelection = 65536;

std::array<float, 3> minus(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

D3D12_TEXTURE_COPY_LOCATION placed(ID3D12Resource* buffer, const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& footprint) {
  D3D12_TEXTURE_COPY_LOCATION location{};
  location.pResource = buffer;
  location.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  location.PlacedFootprint = footprint;
  return location;
}

D3D12_TEXTURE_COPY_LOCATION subresource0(ID3D12Resource* texture) {
  D3D12_TEXTURE_COPY_LOCATION location{};
  location.pResource = texture;
  location.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  location.SubresourceIndex = 0;
  return location;
}

}  // namespace

void Renderer::prepareSelectionOutline(const LightingSettings& settings, const std::array<float, 3>& eye,
                                       const std::array<float, 3>& forward, const std::array<float, 3>& right,
                                       const std::array<float, 3>& up, float tanHalfFov, float aspect, bool panorama) {
  outlineCameraValid = !panorama;
  if (panorama) return;
  const CameraRay corner = cameraBasis(settings, eye, forward, right, up, tanHalfFov, aspect, 0.0f, 0.0f);
  const CameraRay alongU = cameraBasis(settings, eye, forward, right, up, tanHalfFov, aspect, 1.0f, 0.0f);
  const CameraRay alongV = cameraBasis(settings, eye, forward, right, up, tanHalfFov, aspect, 0.0f, 1.0f);
  OutlineCamera camera;
  camera.origin = corner.origin;
  camera.originDu = minus(alongU.origin, corner.origin);
  camera.originDv = minus(alongV.origin, corner.origin);
  camera.direction = corner.direction;
  camera.directionDu = minus(alongU.direction, corner.direction);
  camera.directionDv = minus(alongV.direction, corner.direction);
  camera.forward = corner.forward;
  if (cameraClippingEnabled()) {
    camera.nearClip = settings.clipNear;
    camera.farClip = settings.clipFar;
  }
  outlineCameraConstants = outlineCameraBlock(camera);
}

void Renderer::loadSelectionOutlinePipeline(const std::string& name, ComPtr<ID3D12PipelineState>& out) {
  std::string bytes;
  try {
    bytes = platform::readFile(kernelSets_.folder() / name, kMaxOutlineKernelBytes);
  } catch (const std::exception&) {
    throw std::runtime_error(name + " is missing next to the viewer");
  }
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
  desc.pRootSignature = outlineRootSignature.Get();
  desc.CS = {bytes.data(), bytes.size()};
  throwIfFailed(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(out.ReleaseAndGetAddressOf())),
                "Selection outline pipeline");
}

void Renderer::recordPresentCopy(ID3D12Resource* destination, bool forceMask, ID3D12Resource* source) {
  // 1.
  if (!source) source = rayOutput.Get();
  outlineDrawn = false;
  if (!destination || !source) return;

  // 2. Is the outline wanted?
  bool wanted = outlineIntensity > 0.0f && !selectionOutlineUnavailable && selectionHighlight &&
                !request_.highQualityFrame && outlineCameraValid && selectionKey != 0xFFFFFFFFu &&
                selectionInstanceCount > 0 && accelerationScenes.staticTopLevel() &&
                accelerationScenes.dynamicTopLevel();
  if (wanted) {
    // 3, 4. The scene as the frame shows it; the outline's objects on first use.
    recordLiveAccelerationUpdates();
    if (!outlineDrawPipeline) {
      try {
        D3D12_ROOT_PARAMETER parameters[6]{};
        const D3D12_ROOT_PARAMETER_TYPE kinds[6] = {D3D12_ROOT_PARAMETER_TYPE_SRV, D3D12_ROOT_PARAMETER_TYPE_SRV,
                                                    D3D12_ROOT_PARAMETER_TYPE_CBV, D3D12_ROOT_PARAMETER_TYPE_UAV,
                                                    D3D12_ROOT_PARAMETER_TYPE_UAV, D3D12_ROOT_PARAMETER_TYPE_SRV};
        const UINT registers[6] = {0, 1, 0, 0, 1, 2};
        for (int i = 0; i < 6; ++i) {
          parameters[i].ParameterType = kinds[i];
          parameters[i].Descriptor = {registers[i], 0};
          parameters[i].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
        }
        const D3D12_ROOT_SIGNATURE_DESC rootDesc{6, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
        ComPtr<ID3DBlob> blob, error;
        throwIfFailed(D3D12SerializeRootSignature(&rootDesc, D3D_ROOT_SIGNATURE_VERSION_1, blob.GetAddressOf(),
                                                  error.GetAddressOf()),
                      "Selection outline root signature");
        throwIfFailed(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                                  IID_PPV_ARGS(outlineRootSignature.ReleaseAndGetAddressOf())),
                      "Selection outline root");
        loadSelectionOutlinePipeline("selection-outline-mask.dxil", outlineMaskPipeline);
        loadSelectionOutlinePipeline("selection-outline-draw.dxil", outlineDrawPipeline);
        createBuffer(outlineConstants, kOutlineConstantBytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ,
                     false, "selection outline constants");
        createBuffer(outlineRanges, kOutlineRangesBytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ,
                     false, "selection outline ranges");
        outlineRangesGeneration = ~std::uint64_t{0};
      } catch (const std::exception& e) {
        platform::writeLogLine(std::string("SELECTION OUTLINE unavailable: ") + e.what());
        outlineMaskPipeline.Reset();
        outlineDrawPipeline.Reset();
        selectionOutlineUnavailable = true;
        wanted = false;
      }
    }
  }

  if (wanted) {
    // 5. Image copy and mask at the source's size.
    const D3D12_RESOURCE_DESC sourceDesc = source->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
    UINT64 total = 0;
    device->GetCopyableFootprints(&sourceDesc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
    if (!outlineImageCopy || outlineImageCopyBytes != total) {
      createBuffer(outlineImageCopy, total, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                   "selection outline image copy");
      outlineImageCopyBytes = total;
      outlineMaskValid = false;
    }
    const std::uint64_t maskBytes = std::uint64_t{outputWidth()} * outputHeight() * 4;
    if (!outlineMask || outlineMask->GetDesc().Width < maskBytes) {
      createBuffer(outlineMask, maskBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                   "selection outline mask");
      outlineMaskValid = false;
    }

    // 6, 7. The block and the selection list.
    OutlineFrame frame;
    frame.width = outputWidth();
    frame.height = outputHeight();
    frame.key = selectionKey;
    frame.count = selectionInstanceCount;
    frame.furtherRanges = outlineRangesToWrite(selectionRanges.size());
    frame.rowPitchPixels = footprint.Footprint.RowPitch / 4;
    std::vector<InstanceRange> list{{selectionKey, selectionInstanceCount}};
    list.insert(list.end(), selectionRanges.begin(), selectionRanges.end());
    std::uint64_t totalInstances = 0;
    for (const InstanceRange& range : list) totalInstances += range.second;

    // 8. The further ranges, at most as many as the buffer holds.
    bool rangesChanged = false;
    if (outlineRangesGeneration != selectionGeneration) {
      void* mapped = nullptr;
      throwIfFailed(outlineRanges->Map(0, nullptr, &mapped), "Selection outline ranges");
      writeOutlineRanges(mapped, selectionRanges);
      outlineRanges->Unmap(0, nullptr);
      outlineRangesGeneration = selectionGeneration;
      rangesChanged = true;
    }

    // 9. Bounds of the visible selected instances.
    std::array<float, 3> lo{}, hi{};
    if (totalInstances <= kMaxBoundedSelection && instanceBounds(list, true, lo, hi)) {
      for (int i = 0; i < 3; ++i) {
        const float pad = std::max(hi[i] - lo[i], 1.0f) * 0.001f;
        frame.boundsMin[i] = lo[i] - pad;
        frame.boundsMax[i] = hi[i] + pad;
      }
      frame.boundsValid = true;
    }

    // 10, 11.
    OutlineBlock block = outlineBlock(outlineCameraConstants, frame);
    const bool maskNeeded = forceMask || !outlineMaskValid || rangesChanged || block != outlineLastBlock;
    outlineLastBlock = block;
    frame.strength = outlineIntensity * 0.9f;
    block = outlineBlock(outlineCameraConstants, frame);
    void* mapped = nullptr;
    throwIfFailed(outlineConstants->Map(0, nullptr, &mapped), "Selection outline constants");
    std::memcpy(mapped, block.data(), sizeof(block));
    outlineConstants->Unmap(0, nullptr);

    // 12, 13.
    commandList->SetComputeRootSignature(outlineRootSignature.Get());
    commandList->SetComputeRootShaderResourceView(0, accelerationScenes.staticTopLevel()->GetGPUVirtualAddress());
    commandList->SetComputeRootShaderResourceView(1, accelerationScenes.dynamicTopLevel()->GetGPUVirtualAddress());
    commandList->SetComputeRootConstantBufferView(2, outlineConstants->GetGPUVirtualAddress());
    commandList->SetComputeRootUnorderedAccessView(3, outlineMask->GetGPUVirtualAddress());
    commandList->SetComputeRootUnorderedAccessView(4, outlineImageCopy->GetGPUVirtualAddress());
    commandList->SetComputeRootShaderResourceView(5, outlineRanges->GetGPUVirtualAddress());
    const UINT groupsX = (outputWidth() + 7) / 8, groupsY = (outputHeight() + 7) / 8;
    if (maskNeeded) {
      commandList->SetPipelineState(outlineMaskPipeline.Get());
      commandList->Dispatch(groupsX, groupsY, 1);
      outlineMaskValid = true;
    }
    uavBarrier(outlineMask.Get());

    // 14. The source into the image copy, then the outline onto it.
    const D3D12_TEXTURE_COPY_LOCATION copyAsBuffer = placed(outlineImageCopy.Get(), footprint);
    const D3D12_TEXTURE_COPY_LOCATION sourceTexture = subresource0(source);
    transitionResource(source, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    transitionResource(outlineImageCopy.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
    commandList->CopyTextureRegion(&copyAsBuffer, 0, 0, 0, &sourceTexture, nullptr);
    transitionResource(outlineImageCopy.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    transitionResource(source, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    commandList->SetPipelineState(outlineDrawPipeline.Get());
    commandList->Dispatch(groupsX, groupsY, 1);
    uavBarrier(outlineImageCopy.Get());

    // 15. The image copy into the destination.
    const D3D12_TEXTURE_COPY_LOCATION destinationTexture = subresource0(destination);
    transitionResource(outlineImageCopy.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    transitionResource(destination, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_DEST);
    commandList->CopyTextureRegion(&destinationTexture, 0, 0, 0, &copyAsBuffer, nullptr);
    transitionResource(destination, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COMMON);
    transitionResource(outlineImageCopy.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    outlineDrawn = true;
    outlineIntensityDrawn = outlineIntensity;
    outlineDrawnKey = selectionKey;
    outlineDrawnCount = selectionInstanceCount;
    outlineDrawnGeneration = selectionGeneration;
    return;
  }

  // 16. The plain copy.
  transitionResource(source, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  transitionResource(destination, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_DEST);
  commandList->CopyResource(destination, source);
  transitionResource(destination, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COMMON);
  transitionResource(source, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  outlineIntensityDrawn = 0.0f;
}
