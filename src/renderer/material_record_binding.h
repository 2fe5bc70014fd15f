#pragma once

// The material records on the GPU as one part of the renderer.

#include <array>
#include <cstdint>
#include <memory>

#include "platform/d3d12/d3d12.h"

namespace material_records {
struct Container;
}

// Owns the four record tables on the GPU (slots, layers, ops, params: a buffer and its count of
// 16-byte units each), whether their views are bound, whether the material-record kernel twins were
// queued since the views were last written, and the records container the tables were made from.
// The renderer uploads the tables and hands them over, and names the descriptors the views go to.
//
// Threads: the thread that owns the renderer (the load thread while the scene is built, then the
// thread that draws); no locks.
//
// Guarantees: unbound, the part holds no table buffers and no counts, and the views are null views
// of one unit; every rewrite of the views clears the queued twins.
class MaterialRecordBinding {
 public:
  static constexpr std::size_t kTables = 4;

  // Table j (0 slots, 1 layers, 2 ops, 3 params) was uploaded into buffer, that many 16-byte units.
  void takeTable(std::size_t j, ComPtr<ID3D12Resource> buffer, std::uint64_t elements);
  // Writes the four views at the descriptors: the tables' when bound, else null views, releasing the
  // tables.
  void writeViews(ID3D12Device* device, const std::array<D3D12_CPU_DESCRIPTOR_HANDLE, kTables>& descriptors,
                  bool bound);
  bool bound() const { return bound_; }
  const std::array<ComPtr<ID3D12Resource>, kTables>& buffers() const { return buffers_; }
  const std::array<std::uint64_t, kTables>& elements() const { return elements_; }

  // True the first time it is asked after the views were written: the twins are to be queued now.
  bool queueTwinsOnce();
  bool twinsQueued() const { return twinsQueued_; }

  // The container the bound tables were made from, or none.
  void setRecords(std::shared_ptr<const material_records::Container> records) { records_ = std::move(records); }
  void dropRecords() { records_.reset(); }
  const std::shared_ptr<const material_records::Container>& records() const { return records_; }

 private:
  std::array<ComPtr<ID3D12Resource>, kTables> buffers_;
  std::array<std::uint64_t, kTables> elements_{};
  bool bound_ = false;
  bool twinsQueued_ = false;
  std::shared_ptr<const material_records::Container> records_;
};
