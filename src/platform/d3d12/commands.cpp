// Fences, command lists and queues: lists record commands with bounds checked when they run; each queue
// runs its work in order on a worker thread and holds the objects of a list until the list has run.

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/checked.h"
#include "platform/clock.h"
#include "platform/d3d12/cpu_device.h"
#include "platform/d3d12/event_internal.h"
#include "platform/text.h"

namespace platform::cpu_device {

// --- Fences --------------------------------------------------------------------------------------

CpuFence::CpuFence(CpuDevice* device, UINT64 initialValue) : DeviceChild(device), value_(initialValue) {
  // The device keeps a plain pointer to the fence without a reference, so the destructor has to
  // take it out again before the object is gone.
  device->addFence(this);
}

CpuFence::~CpuFence() {
  // The device is still alive here: the base class gives up its reference after this body has run.
  device()->dropFence(this);
  // Events still waiting are let go without being set; this balances the retain made in
  // SetEventOnCompletion.
  for (auto& [value, event] : events_) releaseEvent(event);
}

// On a removed device the largest value is answered, so a caller that compares it with its target
// sees the target as reached and stops polling.
UINT64 CpuFence::GetCompletedValue() {
  if (device()->removed()) return UINT64_MAX;
  std::lock_guard lock(mutex_);
  return value_;
}

HRESULT CpuFence::SetEventOnCompletion(UINT64 value, HANDLE event) {
  if (!event) {
    // Blocks the caller until the value is reached (or the device is removed).
    std::atomic<bool> never{false};
    // The flag stays false, so just the value or a device removal ends this wait.
    waitFor(value, never);
    return S_OK;
  }
  {
    std::lock_guard lock(mutex_);
    // The value is compared under the same lock signal() takes to change it. Otherwise a signal
    // could fall between the check and the registration, and the event would miss it.
    if (value_ < value && !device()->removed()) {
      retainEvent(event);
      events_.emplace_back(value, event);
      return S_OK;
    }
  }
  // The value was already reached or the device is removed, so the event is set at once and
  // nothing is registered.
  platform::setEvent(event);
  return S_OK;
}

HRESULT CpuFence::Signal(UINT64 value) {
  if (device()->removed()) return DXGI_ERROR_DEVICE_REMOVED;
  signal(value);
  return S_OK;
}

// Stores the value, then wakes both kinds of waiters: threads inside waitFor through the condition
// variable, and registered events by setting them. The value is stored as given, even when it is
// lower than the current one.
void CpuFence::signal(UINT64 value) {
  std::vector<HANDLE> fire;
  {
    std::lock_guard lock(mutex_);
    value_ = value;
    // Moves the events that must go on waiting to the front. With events at 3, 5 and 7 and a
    // signal of 5, the one at 7 stays, and those at 3 and 5 are collected and erased.
    auto keep = std::partition(events_.begin(), events_.end(), [&](const auto& e) { return e.first > value; });
    for (auto it = keep; it != events_.end(); ++it) fire.push_back(it->second);
    events_.erase(keep, events_.end());
  }
  changed_.notify_all();
  // The events are set after the lock is dropped, so a thread they wake can call into this fence
  // without blocking on the mutex.
  for (HANDLE e : fire) {
    platform::setEvent(e);
    releaseEvent(e);
  }
}

void CpuFence::releaseAll() {
  std::vector<std::pair<UINT64, HANDLE>> fire;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list under the lock, so a concurrent signal() cannot set and release
    // the same events a second time. The value itself stays as it was.
    fire.swap(events_);
  }
  changed_.notify_all();
  for (auto& [value, e] : fire) {
    platform::setEvent(e);
    releaseEvent(e);
  }
}

void CpuFence::waitFor(UINT64 value, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  while (value_ < value && !device()->removed() && !stop.load()) {
    // The wait is cut into slices of 50 ms because the stop flag can change without a notification
    // on this condition: the queue's destructor notifies its own one. A stop is therefore noticed
    // after at most about one slice.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

// --- Execution -----------------------------------------------------------------------------------

void ExecutionContext::fault(const std::string& what) {
  // Just the first fault of a context is counted and logged; later ones add nothing, as the device
  // is already being removed.
  if (faulted) return;
  faulted = true;
  countRemovalFault();
  writeDeviceLine("D3D12 VALIDATION " + what + " (device removed)");
  device->remove(DXGI_ERROR_DEVICE_REMOVED);
}

// Gives back the one reference per entry that takeBatch handed over. Moving a batch leaves the
// source's vector empty, so the references are released once, by the final owner.
CommandBatch::~CommandBatch() {
  for (IUnknown* object : references) object->Release();
}

// --- Command lists -------------------------------------------------------------------------------

namespace {
namespace commands_local {

CpuResource* asResource(ID3D12Resource* r) { return cpuObject<CpuResource>(r); }

// Large copies between separate ranges are split over the thread pool: one core alone does not reach
// the memory bandwidth.
void copyBytes(ThreadPool& pool, unsigned char* to, const unsigned char* from, std::uint64_t n) {
  constexpr std::uint64_t kChunk = 256ull << 10;
  // True when the two ranges do not overlap. Chunks run in no fixed order, so an overlapping copy
  // could overwrite bytes another chunk has yet to read; it goes through memmove instead.
  const bool apart = to + n <= from || from + n <= to;
  // Below 1 MiB (four chunks of 256 KiB) the copy stays on the calling thread.
  if (n < 4 * kChunk || !apart) {
    std::memmove(to, from, n);
    return;
  }
  // The chunk count is rounded up: 1 MiB plus 1 byte gives 5 chunks, and the min below cuts the
  // last one to a single byte.
  pool.forEach((n + kChunk - 1) / kChunk, 1, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t c = begin; c != end; ++c) {
      const std::uint64_t at = c * kChunk;
      std::memcpy(to + at, from + at, std::min(kChunk, n - at));
    }
  });
}

std::string describe(CpuResource* r) {
  return r ? "\"" + logSafe(r->debugName()) + "\"" : std::string("null");
}

// Copies a box of texel blocks between two placed footprints in host memory, or a subresource of a
// reserved resource. Every row is checked against both allocations; the elements of a reserved
// subresource are reached tile by tile (unmapped tiles read zeros and take no writes).
struct Region {
  // Used for linear memory; when tiles is set, copyTiledRows takes its addresses from the tile
  // table instead.
  unsigned char* base = nullptr;
  std::uint64_t size = 0;  // bytes of the allocation
  std::uint64_t offset = 0;
  D3D12_SUBRESOURCE_FOOTPRINT footprint{};
  const TileTable* tiles = nullptr;  // a reserved subresource
  const TiledLevel* level = nullptr;
};

// Copies rows of elements when either side is a reserved subresource: (x, y) are element coordinates
// already checked against both extents.
void copyTiledRows(const Region& to, UINT toX, UINT toY, const Region& from, UINT fromX, UINT fromY, UINT elements,
                   UINT rows, std::uint32_t bytesPerBlock) {
  // The memory of element (x, y) of a side and how many elements follow it in place.
  const auto run = [bytesPerBlock](const Region& r, UINT x, UINT y, UINT& n) -> unsigned char* {
    if (!r.tiles) {
      // A linear side sets no limit on the run, so the other side's tile edge or the end of the
      // row decides its length.
      n = UINT32_MAX;
      return r.base + r.offset + std::uint64_t{y} * r.footprint.RowPitch + std::uint64_t{x} * bytesPerBlock;
    }
    n = elementsInTile(*r.tiles, *r.level, x, y);
    return elementAt(*r.tiles, *r.level, x, y);
  };
  for (UINT y = 0; y < rows; ++y) {
    for (UINT x = 0; x < elements;) {
      UINT nTo = 0, nFrom = 0;
      unsigned char* dst = run(to, toX + x, toY + y, nTo);
      const unsigned char* src = run(from, fromX + x, fromY + y, nFrom);
      // The longest run that is contiguous on both sides. With 100 elements to copy, 40 left in
      // the target's tile and 128 in the source's, the first run is 40 and the next starts at x =
      // 40 with a fresh lookup.
      const UINT n = std::min({nTo, nFrom, elements - x});
      // An unmapped target tile resolves to the zero tile, which other unmapped tiles read from.
      // Writing there would make them read something other than zeros, so the run is skipped but
      // still counted in x.
      if (!to.tiles || !onZeroTile(dst)) {
        if (from.tiles && onZeroTile(src)) {
          std::memset(dst, 0, std::size_t{n} * bytesPerBlock);
        } else {
          std::memmove(dst, src, std::size_t{n} * bytesPerBlock);
        }
      }
      x += n;
    }
  }
}

// Answers false for a copy that must not happen, which the caller turns into a device fault. An
// empty box counts as success and touches no memory.
bool copyBlocks(const Region& to, UINT toX, UINT toY, UINT toZ, const Region& from, const D3D12_BOX& box,
                std::uint32_t blockSize, std::uint32_t bytesPerBlock) {
  if (box.right <= box.left || box.bottom <= box.top || box.back <= box.front) return true;
  // The start positions must lie on block edges. The right and bottom edges need not: the sizes
  // are rounded up to whole blocks below, as small mips of block formats require.
  if (box.left % blockSize || box.top % blockSize || toX % blockSize || toY % blockSize) return false;
  if (box.right > from.footprint.Width || box.bottom > from.footprint.Height || box.back > from.footprint.Depth) return false;
  const UINT w = box.right - box.left, h = box.bottom - box.top, d = box.back - box.front;
  // The sums are made in 64 bits, so a large target position cannot wrap around and pass the
  // check.
  if (toX + static_cast<std::uint64_t>(w) > to.footprint.Width || toY + static_cast<std::uint64_t>(h) > to.footprint.Height ||
      toZ + static_cast<std::uint64_t>(d) > to.footprint.Depth)
    return false;
  // Partial blocks count as whole ones: a width of 10 with 4-wide blocks of 8 bytes gives 3
  // blocks, so 24 bytes per row.
  const std::uint64_t rowBytes = static_cast<std::uint64_t>((w + blockSize - 1) / blockSize) * bytesPerBlock;
  const UINT rows = (h + blockSize - 1) / blockSize;
  // Block rows in one depth slice of each side. The slices follow each other without a gap, so
  // this is the distance between them in rows.
  const std::uint64_t fromRows = (from.footprint.Height + blockSize - 1) / blockSize;
  const std::uint64_t toRows = (to.footprint.Height + blockSize - 1) / blockSize;
  if (to.tiles || from.tiles) {
    // Reserved subresources are 2-D; the linear side's rows are checked as below.
    if (d != 1 || toZ != 0 || box.front != 0) return false;
    const Region* sides[] = {&to, &from};
    const std::uint64_t firstRow[] = {toY / blockSize, box.top / blockSize};
    const std::uint64_t firstElement[] = {toX / blockSize, box.left / blockSize};
    for (int i = 0; i < 2; ++i) {
      const Region& r = *sides[i];
      if (r.tiles) continue;
      const std::uint64_t start = r.offset + firstRow[i] * r.footprint.RowPitch + firstElement[i] * bytesPerBlock;
      // The last row needs just its own bytes, not a full pitch: 3 rows of 24 bytes at a pitch of
      // 256 span 2 * 256 + 24 = 536 bytes. Empty boxes returned earlier, so rows is at least 1.
      const std::uint64_t span = std::uint64_t{rows - 1} * r.footprint.RowPitch + rowBytes;
      if (!rangeFits(start, span, r.size)) return false;
    }
    copyTiledRows(to, toX / blockSize, toY / blockSize, from, box.left / blockSize, box.top / blockSize,
                  static_cast<UINT>(rowBytes / bytesPerBlock), rows, bytesPerBlock);
    return true;
  }
  for (UINT z = 0; z < d; ++z) {
    for (UINT y = 0; y < rows; ++y) {
      // Byte position of a row: whole slices first, then rows within the slice, then blocks within
      // the row. With 16 rows per slice and a pitch of 256, slice 2, row 3, block 0 starts at (2 *
      // 16 + 3) * 256 = 8960 past the offset.
      const std::uint64_t src = from.offset + ((box.front + z) * fromRows + box.top / blockSize + y) * from.footprint.RowPitch +
                                static_cast<std::uint64_t>(box.left / blockSize) * bytesPerBlock;
      const std::uint64_t dst = to.offset + ((toZ + z) * toRows + toY / blockSize + y) * to.footprint.RowPitch +
                                static_cast<std::uint64_t>(toX / blockSize) * bytesPerBlock;
      // Checked row by row, so a row that does not fit ends the copy after the earlier rows have
      // been written.
      if (!rangeFits(src, rowBytes, from.size) || !rangeFits(dst, rowBytes, to.size)) return false;
      std::memmove(to.base + dst, from.base + src, rowBytes);
    }
  }
  return true;
}

// The placed footprint a copy location names, in the memory of its resource.
bool regionOf(const D3D12_TEXTURE_COPY_LOCATION& loc, CpuResource* r, Region& out) {
  out.base = r->memory();
  out.size = r->allocationBytes();
  if (loc.Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT) {
    if (!r->isBuffer()) return false;
    out.offset = loc.PlacedFootprint.Offset;
    out.footprint = loc.PlacedFootprint.Footprint;
    const FormatInfo f = formatInfo(out.footprint.Format);
    // The footprint comes straight from the caller, so its format, offset and row pitch are
    // checked here. The extent is left to copyBlocks, which tests the rows it touches against
    // out.size.
    if (f.bytesPerBlock == 0 || out.offset % D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT != 0 ||
        out.footprint.RowPitch % D3D12_TEXTURE_DATA_PITCH_ALIGNMENT != 0)
      return false;
    // Only the buffer's own width counts as its memory.
    out.size = std::min<std::uint64_t>(out.size, r->GetDesc().Width);
    return true;
  }
  if (r->isBuffer() || loc.SubresourceIndex >= r->layout().footprints.size()) return false;
  // For a reserved resource the tile table and level replace base and offset as the way to the
  // texels; the footprint set below still gives the extent.
  if (const TileTable* tiles = r->tileTable()) {
    out.tiles = tiles;
    out.level = &tiles->levels[loc.SubresourceIndex];
  }
  out.offset = r->layout().footprints[loc.SubresourceIndex].Offset;
  out.footprint = r->layout().footprints[loc.SubresourceIndex].Footprint;
  // A subresource's real extent, not its block-rounded footprint.
  const D3D12_RESOURCE_DESC desc = r->GetDesc();
  // Subresources are numbered mip by mip within an array slice, so the remainder is the mip: with
  // 3 mips, index 4 is mip 1 of slice 1.
  const UINT mip = loc.SubresourceIndex % desc.MipLevels;
  // Block-compressed formats keep the rounded footprint, since their copies work in whole blocks.
  // For the others each halving stops at 1: a width of 5 at mip 3 would otherwise become 0.
  if (formatInfo(desc.Format).blockSize == 1) {
    out.footprint.Width = static_cast<UINT>(std::max<UINT64>(1, desc.Width >> mip));
    out.footprint.Height = std::max<UINT>(1, desc.Height >> mip);
  }
  return true;
}

}  // namespace commands_local
}  // namespace

// A new list starts open, as closed_ is false, and can record without a Reset first.
CpuCommandList::CpuCommandList(CpuDevice* device, D3D12_COMMAND_LIST_TYPE type) : DeviceChild(device), type_(type) {}

CpuCommandList::~CpuCommandList() { dropReferences(); }

// Releases the references only while the list still owns them. After takeBatch has handed them to
// a batch, the pointers are just forgotten, since the batch releases them. Either way the list
// owns whatever it records next.
void CpuCommandList::dropReferences() {
  if (holdsReferences_) {
    for (IUnknown* object : references_) object->Release();
  }
  references_.clear();
  holdsReferences_ = true;
}

HRESULT CpuCommandList::Close() {
  if (closed_) return E_FAIL;
  closed_ = true;
  // The closed commands are shared and constant: a queued batch keeps its own share, so the list
  // can be reset and recorded again while the queue still runs the old recording.
  closedCommands_ = std::make_shared<const std::vector<Command>>(std::move(recording_));
  recording_.clear();
  return S_OK;
}

HRESULT CpuCommandList::Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState* initialState) {
  CpuCommandAllocator* a = cpuObject<CpuCommandAllocator>(allocator);
  // The checks come before any change, so a refused Reset leaves the list as it was. The allocator
  // has to match the list's type, and the list has to be closed.
  if (!a || a->type() != type_) return E_INVALIDARG;
  if (!closed_) return E_FAIL;
  closed_ = false;
  // Drops just this list's share; batches already queued keep theirs.
  closedCommands_.reset();
  recording_.clear();
  descriptorHeap_ = nullptr;
  dropReferences();
  computeRootSignature_ = nullptr;
  rootArguments_.clear();
  pipeline_ = nullptr;
  // This comes last because record() ignores calls while the list is closed, and references taken
  // before dropReferences() would be released by it.
  SetPipelineState(initialState);
  return S_OK;
}

void CpuCommandList::record(Command command, std::initializer_list<IUnknown*> uses) {
  record(std::move(command), std::span<IUnknown* const>(uses.begin(), uses.size()));
}

void CpuCommandList::record(Command command, const std::vector<IUnknown*>& uses) {
  record(std::move(command), std::span<IUnknown* const>(uses));
}

// Calls on a closed list are ignored without an error. Null objects are skipped, and an object
// named twice gets two references, which are later released as two, so repeats stay balanced.
void CpuCommandList::record(Command command, std::span<IUnknown* const> uses) {
  if (closed_) return;
  for (IUnknown* object : uses) {
    if (!object) continue;
    object->AddRef();
    references_.push_back(object);
  }
  recording_.push_back(std::move(command));
}

// Hands the closed recording to the queue. The first execution after recording passes on the
// list's own references; a repeated one adds new ones, so each batch can release its full set on
// its own. The list keeps the pointers in both cases to allow that repeat.
bool CpuCommandList::takeBatch(CommandBatch& batch) {
  if (!closed_) return false;
  batch.commands = closedCommands_;
  if (holdsReferences_) {
    batch.references = references_;
    holdsReferences_ = false;  // the batch releases them once it has run
  } else {
    // Executed again without a reset: the caller kept the objects alive; hold them once more.
    for (IUnknown* object : references_) object->AddRef();
    batch.references = references_;
  }
  return true;
}

void CpuCommandList::CopyBufferRegion(ID3D12Resource* dst, UINT64 dstOffset, ID3D12Resource* src, UINT64 srcOffset,
                                      UINT64 numBytes) {
  CpuResource* to = commands_local::asResource(dst);
  CpuResource* from = commands_local::asResource(src);
  // The lambda holds raw pointers; the references given to record() keep both resources alive
  // until the batch is destroyed. Range checks wait until the command runs, so a bad copy shows up
  // as a device fault on the queue's thread.
  record(
      [=](ExecutionContext& ctx) {
        ctx.label = "copy";
        if (!to || !from || !to->isBuffer() || !from->isBuffer() || !rangeFits(dstOffset, numBytes, to->GetDesc().Width) ||
            !rangeFits(srcOffset, numBytes, from->GetDesc().Width)) {
          ctx.fault("CopyBufferRegion out of range dst=" + commands_local::describe(to) + " dst_offset=" + formatUInt(dstOffset) +
                    " src=" + commands_local::describe(from) + " src_offset=" + formatUInt(srcOffset) + " bytes=" + formatUInt(numBytes));
          return;
        }
        commands_local::copyBytes(ctx.device->threadPool(), to->memory() + dstOffset, from->memory() + srcOffset, numBytes);
      },
      {dst, src});
}

void CpuCommandList::CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT dstX, UINT dstY, UINT dstZ,
                                       const D3D12_TEXTURE_COPY_LOCATION* src, const D3D12_BOX* srcBox) {
  if (!dst || !src) return;
  // The structures and the box are copied by value, since the caller's pointers need not outlive
  // this call while the command runs later.
  const D3D12_TEXTURE_COPY_LOCATION to = *dst, from = *src;
  const bool hasBox = srcBox != nullptr;
  const D3D12_BOX box = hasBox ? *srcBox : D3D12_BOX{};
  CpuResource* toResource = commands_local::asResource(to.pResource);
  CpuResource* fromResource = commands_local::asResource(from.pResource);
  record(
      [=](ExecutionContext& ctx) {
        ctx.label = "copy";
        commands_local::Region a, b;
        // The order matters: regionOf uses its resource at once, so the null checks have to come
        // first.
        bool ok = toResource && fromResource && commands_local::regionOf(to, toResource, a) && commands_local::regionOf(from, fromResource, b);
        if (ok) {
          const FormatInfo fa = formatInfo(a.footprint.Format), fb = formatInfo(b.footprint.Format);
          // The formats need not be equal, just the same size and shape of block, so texels are
          // copied as raw bytes between related formats.
          ok = fa.bytesPerBlock == fb.bytesPerBlock && fa.blockSize == fb.blockSize;
          if (ok) {
            const D3D12_BOX whole{0, 0, 0, b.footprint.Width, b.footprint.Height, b.footprint.Depth};
            ok = commands_local::copyBlocks(a, dstX, dstY, dstZ, b, hasBox ? box : whole, fa.blockSize, fa.bytesPerBlock);
          }
        }
        if (!ok) {
          ctx.fault("CopyTextureRegion out of range dst=" + commands_local::describe(toResource) + " src=" + commands_local::describe(fromResource));
        }
      },
      {to.pResource, from.pResource});
}

void CpuCommandList::CopyResource(ID3D12Resource* dst, ID3D12Resource* src) {
  CpuResource* to = commands_local::asResource(dst);
  CpuResource* from = commands_local::asResource(src);
  record(
      [=](ExecutionContext& ctx) {
        ctx.label = "copy";
        // Reserved resources are refused because they have no memory of their own to copy in one
        // piece.
        if (!to || !from || to == from || to->allocationBytes() != from->allocationBytes() ||
            to->isBuffer() != from->isBuffer() || to->isReserved() || from->isReserved()) {
          ctx.fault("CopyResource mismatch dst=" + commands_local::describe(to) + " src=" + commands_local::describe(from));
          return;
        }
        // Two buffers with equal allocations can still differ in width, so the smaller width
        // limits the copy. Textures copy the whole allocation with all subresources.
        commands_local::copyBytes(ctx.device->threadPool(), to->memory(), from->memory(),
                  to->isBuffer() ? std::min(to->GetDesc().Width, from->GetDesc().Width) : to->allocationBytes());
      },
      {dst, src});
}

void CpuCommandList::ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) {
  if (!barriers) return;
  for (UINT i = 0; i < count; ++i) {
    const D3D12_RESOURCE_BARRIER b = barriers[i];
    if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION) {
      CpuResource* r = commands_local::asResource(b.Transition.pResource);
      // A split barrier arrives as two halves. The begin half is skipped and the end half makes
      // the change, so the state moves once.
      if (!r || b.Flags == D3D12_RESOURCE_BARRIER_FLAG_BEGIN_ONLY) continue;
      record([=](ExecutionContext&) { r->transition(b.Transition.Subresource, b.Transition.StateBefore, b.Transition.StateAfter); },
             {b.Transition.pResource});
    }
    // UAV and aliasing barriers order work; the queue runs every command in order anyway.
  }
}

void CpuCommandList::SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) {
  // Each call replaces the earlier choice, so a call without a fitting heap leaves none set. If
  // several fit, the last one wins.
  descriptorHeap_ = nullptr;
  for (UINT i = 0; heaps && i < count; ++i) {
    if (heaps[i] && heaps[i]->GetDesc().Type == D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV) descriptorHeap_ = heaps[i];
  }
  // The command does nothing; it is recorded so that the list holds a reference to the heap until
  // its work has run.
  if (descriptorHeap_) record([](ExecutionContext&) {}, {descriptorHeap_});
}

void CpuCommandList::BeginQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) {
  CpuQueryHeap* h = cpuObject<CpuQueryHeap>(heap);
  record(
      [=](ExecutionContext& ctx) {
        if (!h || type != D3D12_QUERY_TYPE_PIPELINE_STATISTICS || h->desc().Type != D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS ||
            index >= h->statistics().size()) {
          ctx.fault("BeginQuery out of range index=" + formatUInt(index));
          return;
        }
        // The counters start from zero at each begin, so a slot used again does not add to its old
        // result.
        h->statistics()[index] = {};
        // The open query lives in the context of the running list, so it does not carry over into
        // the next list.
        ctx.statistics.emplace_back(h, index);
      },
      {heap});
}

void CpuCommandList::EndQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) {
  CpuQueryHeap* h = cpuObject<CpuQueryHeap>(heap);
  record(
      [=](ExecutionContext& ctx) {
        if (h && type == D3D12_QUERY_TYPE_PIPELINE_STATISTICS &&
            h->desc().Type == D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS && index < h->statistics().size()) {
          // Ending a statistics query closes it for the commands that follow. Ending one that was
          // not begun removes nothing and is no fault.
          std::erase(ctx.statistics, std::pair<CpuQueryHeap*, UINT>(h, index));
          return;
        }
        if (!h || type != D3D12_QUERY_TYPE_TIMESTAMP || h->desc().Type != D3D12_QUERY_HEAP_TYPE_TIMESTAMP ||
            index >= h->values().size()) {
          ctx.fault("EndQuery out of range index=" + formatUInt(index));
          return;
        }
        // The clock is read when the worker reaches this command, after the commands before it
        // have finished. The unit is nanoseconds, matching GetTimestampFrequency.
        h->values()[index] = static_cast<UINT64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(steadyNow().time_since_epoch()).count());
      },
      {heap});
}

void CpuCommandList::ResolveQueryData(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT startIndex, UINT count,
                                      ID3D12Resource* dst, UINT64 dstOffset) {
  CpuQueryHeap* h = cpuObject<CpuQueryHeap>(heap);
  CpuResource* to = commands_local::asResource(dst);
  record(
      [=](ExecutionContext& ctx) {
        const bool statistics = h && h->desc().Type == D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS;
        const bool typeFits = h && (statistics ? type == D3D12_QUERY_TYPE_PIPELINE_STATISTICS : type == D3D12_QUERY_TYPE_TIMESTAMP);
        const std::uint64_t size = statistics ? sizeof(D3D12_QUERY_DATA_PIPELINE_STATISTICS) : sizeof(UINT64);
        // values() has one entry per query for both kinds of heap, while statistics() is filled
        // for one kind only, so this single bound serves both.
        if (!typeFits || !to || !to->isBuffer() || !rangeFits(startIndex, count, h->values().size()) ||
            !arrayFits(dstOffset, count, size, to->GetDesc().Width) || dstOffset % 8 != 0) {
          ctx.fault("ResolveQueryData out of range start=" + formatUInt(startIndex) + " count=" + formatUInt(count) +
                    " dst=" + commands_local::describe(to));
          return;
        }
        const void* from = statistics ? static_cast<const void*>(h->statistics().data() + startIndex)
                                      : static_cast<const void*>(h->values().data() + startIndex);
        std::memcpy(to->memory() + dstOffset, from, count * size);
      },
      {heap, dst});
}

// --- Queues --------------------------------------------------------------------------------------

CpuCommandQueue::CpuCommandQueue(CpuDevice* device, const D3D12_COMMAND_QUEUE_DESC& desc)
    : DeviceChild(device), desc_(desc) {
  // The thread starts in the constructor's body, when the mutex, the queue and the flags it uses
  // already exist.
  worker_ = std::thread([this] { run(); });
}

namespace {
namespace commands_local {
// Set on a queue's own thread when the queue was destroyed there: the objects of a finished batch
// held its last reference (a present holds its swap chain, which holds the queue). The thread then
// ends without touching the queue again.
thread_local bool queueEndedOnItsThread = false;
}  // namespace commands_local
}  // namespace

CpuCommandQueue::~CpuCommandQueue() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the worker cannot test its condition, miss the change and then sleep
    // through the notification.
    stop_ = true;
  }
  pending_.notify_all();
  // A thread cannot join itself, so when the last reference falls on the worker the thread is
  // detached and run() ends it.
  if (worker_.get_id() == std::this_thread::get_id()) {
    commands_local::queueEndedOnItsThread = true;
    worker_.detach();
  } else {
    worker_.join();
  }
  // After a join the queue is empty, as the worker drains it before it ends. Work can be left when
  // the queue was destroyed on its own thread; the batches in it are released with queue_ itself.
  for (Work& w : queue_) w.releaseReferences();
}

void CpuCommandQueue::Work::releaseReferences() {
  // The pointers are cleared afterwards, so a second call releases nothing twice.
  if (fence) fence->Release();
  if (tiled) tiled->Release();
  if (heap) heap->Release();
  fence = nullptr;
  tiled = nullptr;
  heap = nullptr;
}

void CpuCommandQueue::push(Work work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    // Mirrors the length of queue_, so the worker can look for new work without taking the lock.
    queued_.fetch_add(1, std::memory_order_release);
  }
  pending_.notify_all();
}

void CpuCommandQueue::ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) {
  if (!lists || count == 0) return;
  Work work;
  work.kind = Work::Kind::execute;
  for (UINT i = 0; i < count; ++i) {
    CpuCommandList* list = cpuObject<CpuCommandList>(lists[i]);
    if (!list) continue;
    CommandBatch batch;
    // The recording is taken now, not when it runs, so the caller may reset the list right after
    // this call.
    if (!list->takeBatch(batch)) {
      // Executing an open list is a fault of the caller's recording.
      countRemovalFault();
      writeDeviceLine("D3D12 VALIDATION ExecuteCommandLists with a list that is not closed (device removed)");
      device()->remove(DXGI_ERROR_DEVICE_REMOVED);
      continue;
    }
    work.batches.push_back(std::move(batch));
  }
  // All lists of one call form a single piece of work, so nothing pushed by another thread can run
  // between them.
  push(std::move(work));
}

HRESULT CpuCommandQueue::pushFenceWork(Work::Kind kind, ID3D12Fence* fence, UINT64 value) {
  CpuFence* f = cpuObject<CpuFence>(fence);
  if (!f) return E_INVALIDARG;
  if (device()->removed()) return DXGI_ERROR_DEVICE_REMOVED;
  // Keeps the fence alive until the worker has handled this entry; releaseReferences() gives it
  // back. It is taken after the checks, so the early returns owe nothing.
  f->AddRef();
  Work work;
  work.kind = kind;
  work.fence = f;
  work.value = value;
  push(std::move(work));
  return S_OK;
}

HRESULT CpuCommandQueue::Signal(ID3D12Fence* fence, UINT64 value) {
  return pushFenceWork(Work::Kind::signal, fence, value);
}

HRESULT CpuCommandQueue::Wait(ID3D12Fence* fence, UINT64 value) {
  return pushFenceWork(Work::Kind::wait, fence, value);
}

HRESULT CpuCommandQueue::GetTimestampFrequency(UINT64* frequency) {
  if (!frequency) return E_INVALIDARG;
  *frequency = 1000000000ull;  // timestamps are nanoseconds
  return S_OK;
}

void CpuCommandQueue::run() {
  for (;;) {
    Work work;
    // New work usually follows soon after the last (a submit right after a wait): look for it a few
    // microseconds before sleeping, since waking a sleeping thread costs far more.
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (queued_.load(std::memory_order_acquire) == 0 && !stop_.load() && std::chrono::steady_clock::now() < spinUntil) {
      std::this_thread::yield();
    }
    {
      std::unique_lock lock(mutex_);
      // A stop alone does not discard work: entries still queued are taken and performed, and the
      // thread ends once the queue is empty.
      pending_.wait(lock, [&] { return stop_.load() || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      work = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1, std::memory_order_release);
    }
    perform(work);
    if (commands_local::queueEndedOnItsThread) return;  // this queue is gone
  }
}

void CpuCommandQueue::perform(Work& work) {
  CpuDevice* dev = device();
  switch (work.kind) {
    case Work::Kind::execute: {
      const std::uint32_t slowMs = activeFaults().slowQueueMs;
      for (CommandBatch& batch : work.batches) {
        if (dev->countExecutedList()) dev->remove(activeFaults().removalReason);
        // Goes on rather than leaving the loop, so the remaining lists are still counted although
        // their commands are skipped.
        if (dev->removed()) continue;
        if (slowMs) platform::passTime(std::chrono::milliseconds(slowMs));  // a test clock moves on at once
        // Each list gets a fresh context, so open queries and the fault flag end with it.
        ExecutionContext ctx;
        ctx.device = dev;
        const bool timed = commandTimingOn();
        for (const Command& command : *batch.commands) {
          if (timed) {
            // A command that sets no label of its own is timed under this one, not under the label
            // of the command before it.
            ctx.label = "other";
            const auto start = std::chrono::steady_clock::now();
            command(ctx);
            addCommandTime(ctx.label, std::chrono::steady_clock::now() - start);
          } else {
            command(ctx);
          }
          // Skips the rest of this list; the lists after it are skipped because the fault has
          // removed the device.
          if (ctx.faulted) break;
        }
      }
      work.batches.clear();  // the objects of the lists are released here, before any later signal
      break;
    }
    case Work::Kind::signal:
      // Nothing is signalled after a removal, so a fence value does not claim work that was
      // skipped.
      if (!dev->removed()) work.fence->signal(work.value);
      break;
    case Work::Kind::wait:
      // Blocks the whole worker, which holds back everything queued later. The queue's stop flag
      // is passed along so that destroying the queue also ends the wait.
      work.fence->waitFor(work.value, stop_);
      break;
    case Work::Kind::mapTiles:
      if (!dev->removed()) work.tiled->applyTileMappings(work.heap, work.tiles);
      break;
  }
  // Uses just the work item, which lives on run()'s stack, so it still holds when releasing the
  // batches has destroyed this queue.
  work.releaseReferences();
}

}  // namespace platform::cpu_device
