// Material records on the GPU: the record bitmaps registered with the texture service, and the four
// record tables and their views.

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
namespace renderer_materials_local {

// The tables take consecutive descriptors, so table j has its view at uavHeapBase + 16504 + j. The
// names, the byte arrays in uploadRecordTables and the views share the order slots, layers, ops,
// params; changing it in one place mixes up the tables.
constexpr std::uint32_t kRecordTableSlot = 16504;  // slots, layers, ops, params: base + 16504 .. 16507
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
  // The path bytes are read as UTF-8 through u8string, so names outside ASCII do not depend on the
  // system's code page.
  std::filesystem::path path(std::u8string(bitmap.path.begin(), bitmap.path.end()));
  r.sourcePath = path.is_absolute() ? path : folder / path;
  r.sourceFolder = folder;
  r.priority = 0;
  return r;
}

}  // namespace renderer_materials_local
}  // namespace

// Registers the bitmaps from rfb1BitmapCount on, then uploads the tables and hands over the
// records. Without records or a texture service it returns at once and leaves the table views as
// they were.
void Renderer::bindMaterialRecords(const Asset& asset) {
  texsvc::Service* const service = sceneTextures_.service();
  if (!asset.records || !service) return;
  const material_records::Container& c = *asset.records;
  const std::uint32_t rfb1 = c.rfb1BitmapCount;
  for (std::size_t i = rfb1; i < c.bitmaps.size(); ++i) {
    const std::uint32_t handle = service->registerBitmap(renderer_materials_local::registrationOf(c.bitmaps[i], asset.folder));
    // Bitmap i must come back as handle i + 1. With three RFB1 bitmaps the first one registered
    // here has i = 3 and needs handle 4; any other handle unbinds the tables and ends the binding
    // before an upload.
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
  // The comparison keeps the unsigned subtraction from wrapping when the container has fewer
  // bitmaps than its RFB1 count.
  const std::size_t registered = c.bitmaps.size() > rfb1 ? c.bitmaps.size() - rfb1 : 0;
  platform::writeLogLine("MATERIAL RECORDS bound layers=" + platform::formatUInt(c.layers.size()) +
                         " bitmaps=" + platform::formatUInt(c.bitmaps.size()) +
                         " registered=" + platform::formatUInt(registered) +
                         " slots=" + platform::formatUInt(c.slots.size()) +
                         " programs=" + platform::formatUInt(c.programs.size()) +
                         " ops=" + platform::formatUInt(c.ops.size()) +
                         " params=" + platform::formatUInt(c.params.size()));
}

// Packs the container into four byte arrays, uploads each into its own buffer and gives that
// buffer to recordTables_. The views are written last, when the four tables are in place.
void Renderer::uploadRecordTables(const material_records::Container& container) {
  const MaterialRecordTables tables = packMaterialRecordTables(container, emissionMapsEnabled());
  const std::vector<std::uint8_t>* bytes[4] = {&tables.slots, &tables.layers, &tables.ops, &tables.params};
  for (std::size_t j = 0; j < 4; ++j) {
    ComPtr<ID3D12Resource> buffer;
    uploadViaStaging(buffer, bytes[j]->data(), bytes[j]->size(), renderer_materials_local::kRecordTableNames[j]);
    // The last argument is the size in 16-byte units, so a table of 64 bytes is passed as 4.
    recordTables_.takeTable(j, std::move(buffer), bytes[j]->size() / 16);
  }
  setRecordTablesBound(true);
}

// Passes the four view handles on in both cases; the bound flag tells writeViews which kind of
// view to write.
void Renderer::setRecordTablesBound(bool bound) {
  const std::uint32_t base = static_cast<std::uint32_t>(uavHeapBase);
  std::array<D3D12_CPU_DESCRIPTOR_HANDLE, MaterialRecordBinding::kTables> views{};
  for (std::uint32_t j = 0; j < views.size(); ++j) views[j] = uavCpuDescriptor(base + renderer_materials_local::kRecordTableSlot + j);
  recordTables_.writeViews(device.Get(), views, bound);
}
