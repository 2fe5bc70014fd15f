// Material records on the GPU: the record bitmaps registered with the texture service, the four
// record tables and their views; and the reflection bitmaps as plain 2-D textures when no texture
// service serves them.

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/material_record_tables.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "textures/texture_service.h"

namespace {

constexpr std::uint32_t kRecordTableSlot = 16504;  // slots, layers, ops, params: base + 16504 .. 16507
constexpr std::uint32_t kFirstTextureSlot = 118;   // texture service handle h: base + 118 + h
constexpr std::uint32_t kMaxTextureHandles = 16384;
constexpr const char* kRecordTableNames[4] = {"HMR1 slots", "HMR1 layers", "HMR1 ops", "HMR1 params"};

texsvc::BitmapRegistration registrationOf(const material_records::Bitmap& bitmap, const std::filesystem::path& folder) {
  texsvc::BitmapRegistration r;
  r.key = bitmap.contentKey;
  r.transfer = bitmap.curve;
  r.gamma = bitmap.exponent;
  r.format = bitmap.format;
  r.use = bitmap.use;
  r.maxEdge = bitmap.serviceValue;
  r.channel = bitmap.channel;
  std::filesystem::path path(std::u8string(bitmap.path.begin(), bitmap.path.end()));
  r.sourcePath = path.is_absolute() ? path : folder / path;
  r.sourceFolder = folder;
  r.priority = 0;
  return r;
}

struct BitmapFormat {
  DXGI_FORMAT format;
  std::uint32_t texelBytes;
};

BitmapFormat reflectionBitmapFormat(std::uint32_t kind) {
  switch (kind) {
    case 1: return {DXGI_FORMAT_R8_UNORM, 1};
    case 2: return {DXGI_FORMAT_R16_UNORM, 2};
    case 3: return {DXGI_FORMAT_R8G8B8A8_UNORM, 4};
    case 4: return {DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 4};
    default: throw std::runtime_error("Invalid reflection bitmap format");
  }
}

}  // namespace

void Renderer::bindMaterialRecords(const Asset& asset) {
  texsvc::Service* const service = sceneTextures_.service();
  if (!asset.records || !service) return;
  const material_records::Container& c = *asset.records;
  const std::uint32_t rfb1 = c.rfb1BitmapCount;
  for (std::size_t i = rfb1; i < c.bitmaps.size(); ++i) {
    const std::uint32_t handle = service->registerBitmap(registrationOf(c.bitmaps[i], asset.folder));
    if (handle != i + 1) {
      platform::writeLogLine("MATERIAL RECORDS not bound: bitmap " + platform::formatUInt(i) + " got handle " +
                             platform::formatUInt(handle) + " (expected " + platform::formatUInt(i + 1) +
                             ", RFB1 bitmaps " + platform::formatUInt(rfb1) + ")");
      setRecordTablesBound(false);
      return;
    }
  }
  uploadRecordTables(c);
  recordTables_.setRecords(asset.records);
  const std::size_t registered = c.bitmaps.size() > rfb1 ? c.bitmaps.size() - rfb1 : 0;
  platform::writeLogLine("MATERIAL RECORDS bound layers=" + platform::formatUInt(c.layers.size()) +
                         " bitmaps=" + platform::formatUInt(c.bitmaps.size()) +
                         " registered=" + platform::formatUInt(registered) +
                         " slots=" + platform::formatUInt(c.slots.size()) +
                         " programs=" + platform::formatUInt(c.programs.size()) +
                         " ops=" + platform::formatUInt(c.ops.size()) +
                         " params=" + platform::formatUInt(c.params.size()));
}

void Renderer::uploadRecordTables(const material_records::Container& container) {
  const MaterialRecordTables tables = packMaterialRecordTables(container, emissionMapsEnabled());
  const std::vector<std::uint8_t>* bytes[4] = {&tables.slots, &tables.layers, &tables.ops, &tables.params};
  for (std::size_t j = 0; j < 4; ++j) {
    ComPtr<ID3D12Resource> buffer;
    uploadViaStaging(buffer, bytes[j]->data(), bytes[j]->size(), kRecordTableNames[j]);
    recordTables_.takeTable(j, std::move(buffer), bytes[j]->size() / 16);
  }
  setRecordTablesBound(true);
}

void Renderer::setRecordTablesBound(bool bound) {
  const std::uint32_t base = static_cast<std::uint32_t>(uavHeapBase);
  std::array<D3D12_CPU_DESCRIPTOR_HANDLE, MaterialRecordBinding::kTables> views{};
  for (std::uint32_t j = 0; j < views.size(); ++j) views[j] = uavCpuDescriptor(base + kRecordTableSlot + j);
  recordTables_.writeViews(device.Get(), views, bound);
}

void Renderer::uploadReflectionBitmaps(const Asset& asset) {
  sceneTextures_.dropReflectionBitmaps();
  const std::uint32_t base = static_cast<std::uint32_t>(uavHeapBase);
  std::uint64_t totalBytes = 0;
  for (std::size_t i = 0; i < asset.reflectionBitmaps.size() && i + 1 < kMaxTextureHandles; ++i) {
    const ReflectionBitmap& bitmap = asset.reflectionBitmaps[i];
    if (bitmap.payload.empty()) continue;
    const BitmapFormat format = reflectionBitmapFormat(bitmap.format);
    const std::uint32_t width = std::max<std::uint32_t>(1, bitmap.width);
    const std::uint32_t height = std::max<std::uint32_t>(1, bitmap.height);
    const std::uint32_t mips = std::max<std::uint32_t>(1, bitmap.mipCount);
    ComPtr<ID3D12Resource> texture;
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc =
        d3d12::texture2DDesc(format.format, width, height, 1, static_cast<std::uint16_t>(mips));
    throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                  nullptr, IID_PPV_ARGS(texture.ReleaseAndGetAddressOf())),
                  "Reflection bitmap allocation");
    gpu::setObjectName(texture.Get(), "reflection bitmap " + platform::formatUInt(i));

    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints(mips);
    std::vector<UINT> rows(mips);
    UINT64 total = 0;
    device->GetCopyableFootprints(&desc, 0, mips, 0, footprints.data(), rows.data(), nullptr, &total);
    std::uint64_t needed = 0;
    for (std::uint32_t k = 0; k < mips; ++k)
      needed += std::uint64_t{std::max(1u, height >> k)} * std::max(1u, width >> k) * format.texelBytes;
    if (bitmap.payload.size() < needed) throw std::runtime_error("Reflection bitmap data is shorter than its mips");
    ComPtr<ID3D12Resource> upload;
    createBuffer(upload, total, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
    void* mapped = nullptr;
    throwIfFailed(upload->Map(0, nullptr, &mapped), "Reflection bitmap upload map");
    const std::uint8_t* source = bitmap.payload.data();
    for (std::uint32_t k = 0; k < mips; ++k) {
      const std::size_t rowBytes = std::size_t{std::max(1u, width >> k)} * format.texelBytes;
      const std::uint32_t levelRows = std::max(1u, height >> k);
      for (std::uint32_t row = 0; row < levelRows; ++row) {
        std::memcpy(static_cast<std::uint8_t*>(mapped) + footprints[k].Offset +
                        std::uint64_t{row} * footprints[k].Footprint.RowPitch,
                    source, rowBytes);
        source += rowBytes;
      }
    }
    upload->Unmap(0, nullptr);
    d3d12::copyFootprintsToTexture(commandList.Get(), texture.Get(), upload.Get(), footprints.data(), mips);
    transitionResource(texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    uploadStaging.push_back(std::move(upload));

    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = format.format;
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Texture2D = {0, mips, 0, 0.0f};
    device->CreateShaderResourceView(texture.Get(), &view,
                                     uavCpuDescriptor(base + kFirstTextureSlot + 1 + static_cast<std::uint32_t>(i)));
    totalBytes += device->GetResourceAllocationInfo(0, 1, &desc).SizeInBytes;
    sceneTextures_.addReflectionBitmap(std::move(texture));
  }
  if (!sceneTextures_.reflectionBitmaps().empty()) {
    platform::writeLogLine("REFLECTION BITMAPS uploaded=" + platform::formatUInt(sceneTextures_.reflectionBitmaps().size()) +
                           " vram_bytes=" + platform::formatUInt(totalBytes));
  }
}
