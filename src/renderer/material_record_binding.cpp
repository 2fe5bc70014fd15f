/*
 * Keeps four GPU buffers with their unit counts and points four descriptors at them, or at null
 * views. Buffers must be handed over before a bound write, because the views take their sizes from
 * the stored counts; an unbound write also drops buffers and counts, so binding again needs new
 * ones.
 */
#include "renderer/material_record_binding.h"

void MaterialRecordBinding::takeTable(std::size_t j, ComPtr<ID3D12Resource> buffer, std::uint64_t elements) {
  buffers_.at(j) = std::move(buffer);
  elements_.at(j) = elements;
}

void MaterialRecordBinding::writeViews(ID3D12Device* device,
                                       const std::array<D3D12_CPU_DESCRIPTOR_HANDLE, kTables>& descriptors,
                                       bool bound) {
  for (std::size_t j = 0; j < kTables; ++j) {
    ID3D12Resource* buffer = bound ? buffers_[j].Get() : nullptr;
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_UNKNOWN;
    view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    // A null buffer still needs a full description, hence the single unit; a table of 640 bytes
    // has 40 units.
    view.Buffer = {0, buffer ? static_cast<UINT>(elements_[j]) : 1u, 16, D3D12_BUFFER_SRV_FLAG_NONE};
    device->CreateShaderResourceView(buffer, &view, descriptors[j]);
  }
  if (!bound) {
    for (ComPtr<ID3D12Resource>& buffer : buffers_) buffer.Reset();
    elements_ = {};
  }
  bound_ = bound;
  twinsQueued_ = false;
}

bool MaterialRecordBinding::queueTwinsOnce() {
  if (twinsQueued_) return false;
  twinsQueued_ = true;
  return true;
}
