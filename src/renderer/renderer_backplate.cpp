// The background plate: the chosen plate id's image as a mip-mapped half-float texture behind
// post descriptor 12, with a cache of the three most recently loaded plates.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>

#include "documents/lighting_settings.h"
#include "documents/post_path_lists.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "gpu/vram_accounting.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/half_float.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/post_images.h"
#include "renderer/renderer.h"

namespace {

constexpr std::uint32_t kPostPlateSlot = 12;
constexpr std::uint32_t kPlateSideLimit = 4096;
constexpr std::size_t kPlateCacheSize = 3;

// Not finite: 0; else clamped to 0..65504, the largest half.
std::uint16_t plateHalf(float value) {
  // The test has to come before the clamp, because std::clamp returns a NaN unchanged. An infinity
  // also ends as 0, not as 65504.
  if (!std::isfinite(value)) return 0;
  return platform::floatToHalf(std::clamp(value, 0.0f, 65504.0f));
}

}  // namespace

// Does work only when the chosen id changes: it drops the current plate, then fills the descriptor
// from the cache, from a fresh load, or with a null view for id 0 or a failed load. A load records
// its copy into commandList, so that list must be open for recording.
void Renderer::ensureBackplate(const LightingSettings& settings) {
  // With the plate switched off, the id, texture and descriptor stay as they are, so switching it
  // on again with the same id costs nothing.
  if (settings.backgroundOverride < 0.5f || settings.backplateMode < 0.5f) return;
  // Rounding gives whole ids, which makes the exact float comparisons below reliable: 2.4 becomes
  // 2, 0.5 becomes 1, and anything lower becomes 0, meaning no plate.
  const float id = settings.backplateId >= 0.5f ? std::round(settings.backplateId) : 0.0f;
  if (id == currentPlateId) return;
  // Set before the load, so an id that fails is not tried again on each call, only after another
  // id has been chosen in between.
  currentPlateId = id;
  plateTexture.Reset();

  const D3D12_CPU_DESCRIPTOR_HANDLE slot =
      uavCpuDescriptor(static_cast<std::uint32_t>(postDescriptorBase) + kPostPlateSlot);
  // A null texture is allowed here because the view states its format and dimension itself;
  // shaders then read zeros from the slot.
  auto writeSlot = [&](ID3D12Resource* texture, std::uint32_t mipCount) {
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Texture2D = {0, mipCount, 0, 0.0f};
    device->CreateShaderResourceView(texture, &view, slot);
  };

  if (id == 0.0f) {
    writeSlot(nullptr, 1);
    return;
  }
  // A hit does not move its entry to the front, so age counts from loading, not from use: after
  // loading 1, 2, 3 and choosing 1 again, loading 4 still drops 1.
  for (const PlateCacheEntry& entry : plateCache) {
    if (entry.id != id) continue;
    plateTexture = entry.texture;
    writeSlot(plateTexture.Get(), entry.mipCount);
    return;
  }

  try {
    const auto start = platform::steadyNow();
    const std::string path = postImagePathById(id);
    std::vector<MipLevel> chain = buildMipChain(loadBackgroundPlate(path));
    const std::size_t first = firstLevelWithin(mipChainSizes(chain[0].width, chain[0].height), kPlateSideLimit);
    // The first level kept becomes mip 0 of the texture, so the sizes below must be read from the
    // chain after this step.
    chain.erase(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(first));
    const auto mips = static_cast<std::uint32_t>(chain.size());

    ComPtr<ID3D12Resource> texture;
    {
      const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(DXGI_FORMAT_R16G16B16A16_FLOAT, chain[0].width,
                                                            chain[0].height, 1, static_cast<std::uint16_t>(mips));
      const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
      throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                    nullptr, IID_PPV_ARGS(texture.ReleaseAndGetAddressOf())),
                    "Background plate allocation");
      vram_accounting::tagResource(device.Get(), texture.Get(), reinterpret_cast<std::uintptr_t>(this));
      gpu::setObjectName(texture.Get(), "background plate");

      std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints(mips);
      UINT64 total = 0;
      // Rows in the upload buffer are padded to 256 bytes: a level 100 pixels wide has 800 bytes
      // of data per row but a pitch of 1024. Hence the copy row by row.
      device->GetCopyableFootprints(&desc, 0, mips, 0, footprints.data(), nullptr, nullptr, &total);
      ComPtr<ID3D12Resource> upload;
      createBuffer(upload, total, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
      void* mapped = nullptr;
      throwIfFailed(upload->Map(0, nullptr, &mapped), "Background plate upload map");
      auto* bytes = static_cast<std::uint8_t*>(mapped);
      for (std::uint32_t m = 0; m < mips; ++m) {
        const MipLevel& level = chain[m];
        for (std::uint32_t y = 0; y < level.height; ++y) {
          auto* row = bytes + footprints[m].Offset + static_cast<std::uint64_t>(y) * footprints[m].Footprint.RowPitch;
          const float* source = level.pixels.data() + static_cast<std::size_t>(y) * level.width * 4;
          for (std::uint32_t i = 0; i < level.width * 4; ++i) {
            const std::uint16_t half = plateHalf(source[i]);
            std::memcpy(row + static_cast<std::size_t>(i) * 2, &half, 2);
          }
        }
      }
      upload->Unmap(0, nullptr);
      d3d12::copyFootprintsToTexture(commandList.Get(), texture.Get(), upload.Get(), footprints.data(), mips);
      transitionResource(texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
      // The copy is only recorded so far, so the upload buffer has to outlive this function until
      // the GPU has run it.
      uploadStaging.push_back(std::move(upload));
    }

    plateTexture = texture;
    // Reached only after a load succeeded, so a failed plate never takes a cache place. The new
    // entry goes in front, and the one dropped from the back is the oldest load.
    plateCache.insert(plateCache.begin(), PlateCacheEntry{id, texture, mips});
    if (plateCache.size() > kPlateCacheSize) plateCache.pop_back();

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow() - start).count();
    platform::writeLogLine("BACKPLATE " + platform::logSafe(std::filesystem::path(path).filename().string()) +
                           " size=" + platform::formatUInt(chain[0].width) + "x" +
                           platform::formatUInt(chain[0].height) + " mips=" + platform::formatUInt(mips) +
                           " ms=" + platform::formatInt(ms));
    writeSlot(plateTexture.Get(), mips);
  } catch (const std::exception& e) {
    plateTexture.Reset();
    writeSlot(nullptr, 1);
    reportPlateDisabled(id, e.what());
  }
}
