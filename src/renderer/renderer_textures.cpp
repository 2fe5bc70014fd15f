// Material texture arrays: CPU mip chains, chunks of at most 2048 layers, the level drop that keeps a
// large set within its share of video memory, one upload buffer per array, and the views.

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/ggx_energy.h"
#include "renderer/renderer.h"
#include "renderer/texture_mips.h"
#include "scene/texture_bc_upload.h"

namespace {

constexpr std::uint32_t kMaxArrayLayers = 2048;
constexpr std::uint32_t kMaxSetLayers = 65535;
constexpr std::uint32_t kGroupChunks = 32;
constexpr std::uint32_t kGgxTableSlot = 15;

[[noreturn]] void throwInvalidDimensions() { throw std::runtime_error("Invalid texture array dimensions"); }

// True when count values are exactly layers layers of edge x edge texels of perTexel values each.
bool holdsLayers(std::uint64_t count, std::uint32_t edge, std::uint32_t layers, std::uint32_t perTexel) {
  if (layers == 0 || count % layers != 0) return false;
  const std::uint64_t perLayer = count / layers;
  return perLayer % perTexel == 0 && perLayer / perTexel == std::uint64_t{edge} * edge;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow() - start).count();
  return static_cast<double>(ns) / 1e6;
}

D3D12_SHADER_RESOURCE_VIEW_DESC arrayView(DXGI_FORMAT format, std::uint32_t mipLevels, std::uint32_t arraySize) {
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = format;
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2DArray = {0, mipLevels, 0, arraySize, 0, 0.0f};
  return view;
}

// One level of a layer's chain as rows of bytes.
struct LevelBytes {
  const void* data;
  std::uint32_t edge;
};

// Creates the array, fills one upload buffer with every kept level of every layer, records the copies
// and the transition, and writes the view. levelOf(layer, level) gives the bytes of a kept level.
template <typename LevelOf>
ComPtr<ID3D12Resource> createAndUploadArray(Renderer& r, DXGI_FORMAT resourceFormat, DXGI_FORMAT viewFormat,
                                            std::uint32_t texelBytes, std::uint32_t edge, std::uint32_t layers,
                                            std::uint32_t levels, std::uint32_t slot, LevelOf levelOf,
                                            std::uint64_t& uploadBytes) {
  ComPtr<ID3D12Resource> array;
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(resourceFormat, edge, edge, static_cast<std::uint16_t>(layers),
                                                        static_cast<std::uint16_t>(levels));
  throwIfFailed(r.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                  nullptr, IID_PPV_ARGS(array.ReleaseAndGetAddressOf())),
                "Texture array allocation");
  gpu::setObjectName(array.Get(), "texture array descriptor " + platform::formatUInt(slot));

  const std::uint32_t subresources = layers * levels;
  std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints(subresources);
  UINT64 total = 0;
  r.device->GetCopyableFootprints(&desc, 0, subresources, 0, footprints.data(), nullptr, nullptr, &total);
  ComPtr<ID3D12Resource> upload;
  r.createBuffer(upload, total, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
  void* mapped = nullptr;
  throwIfFailed(upload->Map(0, nullptr, &mapped), "Texture array upload map");
  auto* bytes = static_cast<unsigned char*>(mapped);
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    for (std::uint32_t k = 0; k < levels; ++k) {
      const LevelBytes level = levelOf(layer, k);
      const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& f = footprints[layer * levels + k];
      const std::size_t rowBytes = std::size_t{texelBytes} * level.edge;
      for (std::uint32_t row = 0; row < level.edge; ++row) {
        std::memcpy(bytes + f.Offset + std::uint64_t{row} * f.Footprint.RowPitch,
                    static_cast<const unsigned char*>(level.data) + row * rowBytes, rowBytes);
      }
    }
  }
  const D3D12_RANGE written{0, static_cast<SIZE_T>(total)};
  upload->Unmap(0, &written);

  d3d12::copyFootprintsToTexture(r.commandList.Get(), array.Get(), upload.Get(), footprints.data(), subresources);
  r.transitionResource(array.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  r.uploadStaging.push_back(std::move(upload));

  const D3D12_SHADER_RESOURCE_VIEW_DESC view = arrayView(viewFormat, levels, layers);
  r.device->CreateShaderResourceView(array.Get(), &view, r.uavCpuDescriptor(slot));
  uploadBytes = total;
  return array;
}

std::string arrayLogLine(std::uint32_t slot, std::uint32_t edge, std::uint32_t layers, std::uint32_t mips,
                         std::uint64_t uploadBytes, double cpuMipsMs) {
  return "Texture array " + platform::formatUInt(slot) + " size=" + platform::formatUInt(edge) +
         " layers=" + platform::formatUInt(layers) + " mips=" + platform::formatUInt(mips) +
         " upload_bytes=" + platform::formatUInt(uploadBytes) + " cpu_mips_ms=" + platform::formatGeneral(cpuMipsMs);
}

}  // namespace

std::vector<ComPtr<ID3D12Resource>> Renderer::uploadTextureArrays(const std::vector<std::uint32_t>& texels,
                                                                  std::uint32_t edge, std::uint32_t layers, bool srgb,
                                                                  std::uint32_t slot) {
  if (edge < 1 || layers < 1 || layers > kMaxSetLayers || !holdsLayers(texels.size(), edge, layers, 1)) {
    throwInvalidDimensions();
  }
  const std::uint32_t chunkCount = (layers + kMaxArrayLayers - 1) / kMaxArrayLayers;
  const std::size_t layerTexels = std::size_t{edge} * edge;
  const std::uint32_t base = static_cast<std::uint32_t>(uavHeapBase);
  std::vector<ComPtr<ID3D12Resource>> chunks;
  chunks.reserve(chunkCount);
  for (std::uint32_t i = 0; i < chunkCount; ++i) {
    const std::uint32_t first = i * kMaxArrayLayers;
    const std::uint32_t count = std::min(layers - first, kMaxArrayLayers);
    const std::uint32_t chunkSlot = i == 0 ? slot : (slot == 1 ? base + 21 + i : base + 53 + i);
    chunks.push_back(uploadTextureArray(texels.data() + first * layerTexels, edge, count, srgb, chunkSlot, layers));
  }
  return chunks;
}

ComPtr<ID3D12Resource> Renderer::uploadTextureArray(const std::uint32_t* texels, std::uint32_t edge,
                                                    std::uint32_t layers, bool srgb, std::uint32_t slot,
                                                    std::uint32_t totalLayers) {
  const auto start = platform::steadyNow();
  if (edge == 0 || layers < 1 || layers > kMaxArrayLayers || totalLayers < layers) throwInvalidDimensions();
  const std::uint32_t levels = mipLevelCount(edge);
  const std::size_t layerTexels = std::size_t{edge} * edge;
  const std::vector<ByteMipChain> chains = buildLayerChainsInParallel<ByteMipChain>(
      layers, [&](std::uint32_t layer) { return buildByteMips(texels + layer * layerTexels, edge, srgb); });
  const double cpuMipsMs = millisecondsSince(start);

  const std::uint32_t drop = textureLevelDropFor(edge, totalLayers, levels, dedicatedVideoMemory);
  sceneTextures_.noteLevelDrop(drop);
  const std::uint32_t kept = levels - drop;
  std::uint64_t uploadBytes = 0;
  ComPtr<ID3D12Resource> array = createAndUploadArray(
      *this, srgb ? DXGI_FORMAT_R8G8B8A8_TYPELESS : DXGI_FORMAT_R8G8B8A8_UNORM,
      srgb ? DXGI_FORMAT_R8G8B8A8_UNORM_SRGB : DXGI_FORMAT_R8G8B8A8_UNORM, 4, edge >> drop, layers, kept, slot,
      [&](std::uint32_t layer, std::uint32_t k) {
        const ByteMipLevel& level = chains[layer][drop + k];
        return LevelBytes{level.texels.data(), level.edge};
      },
      uploadBytes);
  if (drop > 0) {
    platform::writeLogLine("TEXTURE BUDGET array " + platform::formatUInt(slot) + " reduced " +
                           platform::formatUInt(edge) + " -> " + platform::formatUInt(edge >> drop) +
                           " to fit VRAM (dedicated " + platform::formatUInt(dedicatedVideoMemory >> 20) + " MB, " +
                           platform::formatUInt(layers) + " layers)");
  }
  platform::writeLogLine(arrayLogLine(slot, edge >> drop, layers, kept, uploadBytes, cpuMipsMs));
  return array;
}

ComPtr<ID3D12Resource> Renderer::uploadFloatTextureArray(const std::vector<std::uint16_t>& halfs, std::uint32_t edge,
                                                         std::uint32_t layers, std::uint32_t slot) {
  const auto start = platform::steadyNow();
  if (edge == 0 || layers < 1 || layers > kMaxArrayLayers || !holdsLayers(halfs.size(), edge, layers, 4)) {
    throwInvalidDimensions();
  }
  const std::uint32_t levels = mipLevelCount(edge);
  const std::vector<float_texture_mips::Chain> chains = buildFloatMipChains(halfs.data(), edge, layers);
  const double cpuMipsMs = millisecondsSince(start);
  std::uint64_t uploadBytes = 0;
  ComPtr<ID3D12Resource> array = createAndUploadArray(
      *this, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, 8, edge, layers, levels, slot,
      [&](std::uint32_t layer, std::uint32_t k) {
        const float_texture_mips::Level& level = chains[layer][k];
        return LevelBytes{level.halfs.data(), level.edge};
      },
      uploadBytes);
  platform::writeLogLine(arrayLogLine(slot, edge, layers, levels, uploadBytes, cpuMipsMs));
  return array;
}

void Renderer::writeTextureGroupDescriptors(std::uint32_t group, const std::vector<ComPtr<ID3D12Resource>>& chunks,
                                            const texture_bc::GpuArray* bcRecord) {
  const std::uint32_t first = static_cast<std::uint32_t>(uavHeapBase) + 21 + kGroupChunks * group;
  for (std::uint32_t i = 0; i < kGroupChunks; ++i) {
    if (bcRecord) {
      texture_bc::writeArraySrv(device.Get(), *bcRecord, uavCpuDescriptor(first + i), i);
      continue;
    }
    ID3D12Resource* chunk = i < chunks.size() ? chunks[i].Get() : nullptr;
    if (chunk) {
      const D3D12_RESOURCE_DESC desc = chunk->GetDesc();
      const DXGI_FORMAT format =
          desc.Format == DXGI_FORMAT_R8G8B8A8_TYPELESS ? DXGI_FORMAT_R8G8B8A8_UNORM_SRGB : desc.Format;
      const D3D12_SHADER_RESOURCE_VIEW_DESC view = arrayView(format, desc.MipLevels, desc.DepthOrArraySize);
      device->CreateShaderResourceView(chunk, &view, uavCpuDescriptor(first + i));
    } else {
      const D3D12_SHADER_RESOURCE_VIEW_DESC view = arrayView(DXGI_FORMAT_R8G8B8A8_UNORM, 1, 1);
      device->CreateShaderResourceView(nullptr, &view, uavCpuDescriptor(first + i));
    }
  }
}

void Renderer::loadGgxEnergyTable(const std::filesystem::path& kernelFolder,
                                  const std::vector<std::uint32_t>& materialWords) {
  if (!materialsNeedGgxTable(materialWords)) {
    const std::vector<std::uint16_t> texel(kGgxDefaultTexel.begin(), kGgxDefaultTexel.end());
    sceneTextures_.setGgxEnergyTexture(uploadFloatTextureArray(texel, 1, 1, kGgxTableSlot));
    return;
  }
  sceneTextures_.setGgxEnergyTexture(
      uploadFloatTextureArray(readGgxEnergyTable(kernelFolder / "ggx-energy.bin"), kGgxTableSize, 1, kGgxTableSlot));
}
