// Resources in host memory: formats, subresource layouts with the alignment rules of the real API,
// allocation sizes, mapping, and per-subresource state tracking. Also the private data of objects.

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "platform/d3d12/acceleration_structure.h"
#include "platform/d3d12/cpu_device.h"
#include "platform/text.h"

namespace platform::cpu_device {
namespace {
namespace resource_local {

// Rounds up to a multiple of the alignment by integer division, so the alignment must not be zero
// but need not be a power of two. With 300 and 256 this is 555 / 256 * 256 = 512, while a value
// that is already a multiple stays as it is.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace resource_local
}  // namespace

// --- Private data --------------------------------------------------------------------------------

PrivateData::~PrivateData() {
  // Entries that hold an interface own one reference, taken in setInterface, and it is given back
  // here. Byte entries free themselves.
  for (auto& [guid, entry] : entries_) {
    if (entry.object) entry.object->Release();
  }
}

// Follows the usual two-call pattern: a call without a buffer reports the size, a second call
// fetches the data. An interface entry counts as one pointer in size.
HRESULT PrivateData::get(REFGUID name, UINT* dataSize, void* data) {
  if (!dataSize) return E_INVALIDARG;
  IUnknown* object = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      *dataSize = 0;
      return DXGI_ERROR_NOT_FOUND;
    }
    // This reference points into the map, so it may be used only while the lock is held.
    const Entry& e = it->second;
    const UINT size = e.object ? static_cast<UINT>(sizeof(IUnknown*)) : static_cast<UINT>(e.bytes.size());
    if (!data) {
      *dataSize = size;
      return S_OK;
    }
    // Nothing is copied when the buffer is short. For a 12-byte entry and a buffer of 8, the
    // caller gets 12 back in dataSize and can retry.
    if (*dataSize < size) {
      *dataSize = size;
      return DXGI_ERROR_MORE_DATA;
    }
    *dataSize = size;
    if (e.object) {
      object = e.object;
      // The caller receives its own reference and must release it. It is taken under the lock,
      // because a concurrent set could otherwise release the stored reference before this one
      // exists. The size query and the short-buffer exit return earlier, so they leave the count
      // alone.
      object->AddRef();
    } else if (size) {
      std::memcpy(data, e.bytes.data(), size);
    }
  }
  if (object) std::memcpy(data, &object, sizeof(object));
  return S_OK;
}

// Replaces whatever the name held, bytes or interface. Null data just removes the entry, whereas
// non-null data with size zero leaves an empty entry that get still finds.
HRESULT PrivateData::set(REFGUID name, UINT dataSize, const void* data) {
  IUnknown* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it != entries_.end()) {
      old = it->second.object;
      entries_.erase(it);
    }
    if (data) {
      Entry& e = entries_[name];
      e.bytes.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + dataSize);
    }
  }
  // Released after the lock is dropped, since the last release runs the object's destructor, and
  // that code must not run while this store is locked.
  if (old) old->Release();
  return S_OK;
}

HRESULT PrivateData::setInterface(REFGUID name, IUnknown* object) {
  // The new reference is taken before the old one is dropped. If the same object is set again
  // under its name, its count therefore cannot touch zero in between.
  if (object) object->AddRef();
  IUnknown* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it != entries_.end()) {
      old = it->second.object;
      entries_.erase(it);
    }
    // A null object ends as a plain removal, with no empty entry left behind.
    if (object) entries_[name].object = object;
  }
  if (old) old->Release();
  return S_OK;
}

std::string PrivateData::name() {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(WKPDID_D3DDebugObjectNameW);
  // An interface stored under the debug-name GUID is not text and counts as no name.
  if (it == entries_.end() || it->second.object) return std::string();
  // The stored bytes are read as 16-bit units. The division drops an odd last byte, so 7 bytes
  // give 3 units and the copy below reads 6.
  std::u16string units(it->second.bytes.size() / 2, u'\0');
  std::memcpy(units.data(), it->second.bytes.data(), units.size() * 2);
  return utf16ToUtf8(units);
}

// --- Formats and layouts -------------------------------------------------------------------------

FormatInfo formatInfo(DXGI_FORMAT format) {
  // The first number is the bytes of one block, the second the block's side in texels.
  // Uncompressed formats use a side of 1, so the same layout arithmetic serves both kinds.
  switch (format) {
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
    case DXGI_FORMAT_R32G32B32A32_UINT:
    case DXGI_FORMAT_R32G32B32A32_SINT: return {16, 1};
    case DXGI_FORMAT_R32G32B32_FLOAT:
    case DXGI_FORMAT_R32G32B32_UINT:
    case DXGI_FORMAT_R32G32B32_SINT: return {12, 1};
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
    case DXGI_FORMAT_R16G16B16A16_UNORM:
    case DXGI_FORMAT_R16G16B16A16_UINT:
    case DXGI_FORMAT_R16G16B16A16_SNORM:
    case DXGI_FORMAT_R16G16B16A16_SINT:
    case DXGI_FORMAT_R32G32_FLOAT:
    case DXGI_FORMAT_R32G32_UINT:
    case DXGI_FORMAT_R32G32_SINT: return {8, 1};
    case DXGI_FORMAT_R10G10B10A2_UINT:
    case DXGI_FORMAT_R11G11B10_FLOAT:
    case DXGI_FORMAT_R8G8B8A8_UINT:
    case DXGI_FORMAT_R8G8B8A8_SNORM:
    case DXGI_FORMAT_R8G8B8A8_SINT:
    case DXGI_FORMAT_R16G16_UNORM:
    case DXGI_FORMAT_R16G16_UINT:
    case DXGI_FORMAT_R16G16_SNORM:
    case DXGI_FORMAT_R16G16_SINT:
    case DXGI_FORMAT_R32_SINT:
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_R16G16_FLOAT:
    case DXGI_FORMAT_R32_TYPELESS:
    case DXGI_FORMAT_R32_FLOAT:
    case DXGI_FORMAT_R32_UINT:
    case DXGI_FORMAT_R9G9B9E5_SHAREDEXP: return {4, 1};
    case DXGI_FORMAT_R16_FLOAT:
    case DXGI_FORMAT_R16_UNORM:
    case DXGI_FORMAT_R16_UINT:
    case DXGI_FORMAT_R16_SNORM:
    case DXGI_FORMAT_R16_SINT:
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_R8G8_UINT:
    case DXGI_FORMAT_R8G8_SNORM:
    case DXGI_FORMAT_R8G8_SINT: return {2, 1};
    case DXGI_FORMAT_R8_UNORM:
    case DXGI_FORMAT_R8_UINT:
    case DXGI_FORMAT_R8_SNORM:
    case DXGI_FORMAT_R8_SINT: return {1, 1};
    case DXGI_FORMAT_BC1_TYPELESS:
    case DXGI_FORMAT_BC1_UNORM:
    case DXGI_FORMAT_BC1_UNORM_SRGB:
    // One 4x4 block of 16 texels takes 8 bytes here, which is half a byte per texel.
    case DXGI_FORMAT_BC4_UNORM: return {8, 4};
    case DXGI_FORMAT_BC3_TYPELESS:
    case DXGI_FORMAT_BC3_UNORM:
    case DXGI_FORMAT_BC3_UNORM_SRGB:
    case DXGI_FORMAT_BC5_UNORM: return {16, 4};
    // Zero bytes marks a format that is not supported. validateDesc refuses textures on that
    // value, so a format added above becomes usable for textures there too.
    default: return {0, 1};
  }
}

// For block-compressed formats this is the size of a whole block, for example 8 for BC1, and not
// of a texel.
std::uint32_t elementBytes(DXGI_FORMAT format) { return formatInfo(format).bytesPerBlock; }

// Returns 0 for block-compressed formats, which have no whole-texel size, as well as for
// unsupported ones.
std::uint32_t texelBytes(DXGI_FORMAT format) {
  const FormatInfo f = formatInfo(format);
  return f.blockSize == 1 ? f.bytesPerBlock : 0;
}

// A MipLevels of 0 asks for the full chain down to 1x1. For 256x64 the larger side halves eight
// times, giving 9 levels. An explicit count is returned unchecked; comparing it with the full
// chain is up to validateDesc.
std::uint32_t mipCount(const D3D12_RESOURCE_DESC& desc) {
  if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) return 1;
  std::uint64_t largest = std::max<std::uint64_t>(desc.Width, desc.Height);
  // The depth of a volume shrinks with its mips, so it counts towards the chain length. The slices
  // of an array do not shrink and are left out.
  if (desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D) largest = std::max<std::uint64_t>(largest, desc.DepthOrArraySize);
  std::uint32_t full = 1;
  while (largest > 1) {
    largest >>= 1;
    ++full;
  }
  return desc.MipLevels == 0 ? full : desc.MipLevels;
}

std::uint32_t subresourceCount(const D3D12_RESOURCE_DESC& desc) {
  if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) return 1;
  // The depth slices of a volume belong to one subresource per mip, while array slices have their
  // own. An array of 6 with 4 mips has 24 subresources.
  const std::uint32_t slices = desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D ? 1 : desc.DepthOrArraySize;
  return mipCount(desc) * slices;
}

bool validateDesc(const D3D12_RESOURCE_DESC& desc) {
  if (desc.SampleDesc.Count != 1 || desc.SampleDesc.Quality != 0) return false;
  if (desc.Alignment != 0 && desc.Alignment != D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT &&
      desc.Alignment != D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT)
    return false;
  switch (desc.Dimension) {
    case D3D12_RESOURCE_DIMENSION_BUFFER:
      // Buffers have one fixed shape, so apart from the width these fields allow one value each.
      // The width may be at most 2^40 bytes.
      return desc.Width > 0 && desc.Width <= (1ull << 40) && desc.Height == 1 && desc.DepthOrArraySize == 1 &&
             desc.MipLevels == 1 && desc.Format == DXGI_FORMAT_UNKNOWN && desc.Layout == D3D12_TEXTURE_LAYOUT_ROW_MAJOR &&
             desc.Alignment != D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT;
    case D3D12_RESOURCE_DIMENSION_TEXTURE2D:
    case D3D12_RESOURCE_DIMENSION_TEXTURE3D: {
      const FormatInfo f = formatInfo(desc.Format);
      const bool is3d = desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D;
      // The tiled layout holds 2-D textures whose elements are a power of two bytes.
      const bool tiled = desc.Layout == D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE && !is3d &&
                         (f.bytesPerBlock & (f.bytesPerBlock - 1)) == 0;
      // A size of 0 would pass the power-of-two test above, since 0 & (0 - 1) is 0, so it is
      // refused separately. A 12-byte element fails that test (12 & 11 = 8) and can only use the
      // unknown layout.
      if (f.bytesPerBlock == 0 || (desc.Layout != D3D12_TEXTURE_LAYOUT_UNKNOWN && !tiled)) return false;
      const std::uint64_t sideLimit = is3d ? D3D12_REQ_TEXTURE3D_U_V_OR_W_DIMENSION : D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION;
      if (desc.Width == 0 || desc.Width > sideLimit || desc.Height == 0 || desc.Height > sideLimit) return false;
      if (desc.DepthOrArraySize == 0) return false;
      if (is3d ? desc.DepthOrArraySize > D3D12_REQ_TEXTURE3D_U_V_OR_W_DIMENSION
               : desc.DepthOrArraySize > D3D12_REQ_TEXTURE2D_ARRAY_AXIS_DIMENSION)
        return false;
      // Just the top level has to be a multiple of four. Smaller mips may break that, and layoutOf
      // rounds them up to whole blocks.
      if (f.blockSize == 4 && (is3d || desc.Width % 4 != 0 || desc.Height % 4 != 0)) return false;
      // Setting MipLevels to 0 in a copy makes mipCount return the longest possible chain. A
      // 256x256 texture allows up to 9 levels, so 10 is refused, while a request of 0 passes.
      D3D12_RESOURCE_DESC full = desc;
      full.MipLevels = 0;
      return desc.MipLevels <= mipCount(full);
    }
    default:
      return false;
  }
}

// Places the subresources one after another in linear memory. A 100x50 RGBA8 texture with two mips
// has rows of 400 bytes at a pitch of 512, so mip 0 takes 25600 bytes. Mip 1 starts there with
// rows of 200 bytes at a pitch of 256, and the total is 25600 + 24 * 256 + 200 = 31944.
ResourceLayout layoutOf(const D3D12_RESOURCE_DESC& desc) {
  ResourceLayout l;
  if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    fp.Footprint = {DXGI_FORMAT_UNKNOWN, static_cast<UINT>(desc.Width), 1, 1,
                    static_cast<UINT>(resource_local::alignUp(desc.Width, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT))};
    l.footprints.push_back(fp);
    l.numRows.push_back(1);
    l.rowSizes.push_back(desc.Width);
    // A buffer's size is its exact width, without the padding that its footprint's pitch carries.
    l.totalBytes = desc.Width;
    return l;
  }
  const FormatInfo f = formatInfo(desc.Format);
  const std::uint32_t mips = mipCount(desc);
  const std::uint32_t count = subresourceCount(desc);
  const bool is3d = desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D;
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Subresources run through the mips of one array slice before the next slice starts. With 4
    // mips, index 6 is mip 2 of slice 1.
    const std::uint32_t mip = i % mips;
    const std::uint64_t w = std::max<std::uint64_t>(1, desc.Width >> mip);
    const std::uint32_t h = std::max<std::uint32_t>(1, desc.Height >> mip);
    const std::uint32_t d = is3d ? std::max<std::uint32_t>(1, desc.DepthOrArraySize >> mip) : 1;
    // A partly covered block still occupies a whole one. Mip 1 of a 12x12 BC1 texture is 6x6
    // texels, so it takes 2x2 blocks with 16 bytes per row, and its footprint says 8x8.
    const std::uint64_t blocksWide = (w + f.blockSize - 1) / f.blockSize;
    const std::uint32_t rows = (h + f.blockSize - 1) / f.blockSize;
    const std::uint64_t rowSize = blocksWide * f.bytesPerBlock;
    const std::uint64_t pitch = resource_local::alignUp(rowSize, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
    offset = resource_local::alignUp(offset, D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    fp.Offset = offset;
    fp.Footprint = {desc.Format, static_cast<UINT>(blocksWide * f.blockSize), rows * f.blockSize, d,
                    static_cast<UINT>(pitch)};
    l.footprints.push_back(fp);
    l.numRows.push_back(rows);
    l.rowSizes.push_back(rowSize);
    // The last row counts without its pitch padding, so the total ends at the final byte of data.
    // The running offset below does include the padding, because the next subresource starts after
    // it.
    l.totalBytes = offset + pitch * (static_cast<std::uint64_t>(rows) * d - 1) + rowSize;
    offset += pitch * rows * d;
  }
  return l;
}

D3D12_RESOURCE_ALLOCATION_INFO allocationInfo(const D3D12_RESOURCE_DESC& desc) {
  // The real API reports an invalid description through a size of UINT64_MAX as well, so callers
  // must check for it before using the size.
  if (!validateDesc(desc)) return {UINT64_MAX, D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT};
  if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
    // Even a 100-byte buffer takes a full 65536 bytes.
    return {resource_local::alignUp(desc.Width, D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT), D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT};
  }
  if (desc.Layout == D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE) {
    // A tiled texture is measured in whole tiles and not by the linear layout.
    return {tileLayoutOf(desc).totalTiles * kTileBytes, D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT};
  }
  const std::uint64_t bytes = layoutOf(desc).totalBytes;
  // Small textures may ask for 4 KiB placement when all of them fits in one 64 KiB tile.
  if (desc.Alignment == D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT && bytes <= D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT &&
      (desc.Flags & (D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET | D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL)) == 0) {
    // A texture of 5000 bytes that qualifies gets 8192 here, where the line below would give it
    // 65536.
    return {resource_local::alignUp(bytes, D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT), D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT};
  }
  return {resource_local::alignUp(bytes, D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT), D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT};
}

// --- Resources -----------------------------------------------------------------------------------

CpuResource::CpuResource(CpuDevice* device, const D3D12_HEAP_PROPERTIES& heap, const D3D12_RESOURCE_DESC& desc,
                         D3D12_RESOURCE_STATES initialState, std::uint64_t allocationBytes, unsigned char* memory,
                         D3D12_GPU_VIRTUAL_ADDRESS address)
    : DeviceChild(device),
      heap_(heap),
      desc_(desc),
      layout_(layoutOf(desc)),
      allocationBytes_(allocationBytes),
      memory_(memory),
      address_(address),
      states_(subresourceCount(desc), initialState) {
  // A requested MipLevels of 0 is replaced by the real count, so readers of the stored description
  // see the same number that layout_ and states_ were built with.
  if (desc_.Dimension != D3D12_RESOURCE_DIMENSION_BUFFER) desc_.MipLevels = static_cast<std::uint16_t>(mipCount(desc));
  // The destructor takes off the same amount with the same locality. allocationBytes_ and the heap
  // type must therefore stay unchanged during the resource's life.
  addMemoryUse(device->adapter().luid, allocationBytes_, isLocal(), true);
  // Resources without an address are not registered, and the destructor tests the same condition.
  if (address_) device->addResource(this);
}

CpuResource::~CpuResource() {
  if (address_) device()->dropResource(this);
  // Has to come before the unmap, since the system may hand the same address range to a later
  // mapping.
  if (memory_ && isBuffer()) forgetStructures(memory_, desc_.Width);
  addMemoryUse(device()->adapter().luid, allocationBytes_, isLocal(), false);
  // The resource owns its memory, which must come from mmap with exactly this length.
  if (memory_) ::munmap(memory_, allocationBytes_);
  if (reserved_) {
    for (auto& [heap, tiles] : reserved_->heapTiles) heap->Release();
  }
}

// Custom heaps name their pool themselves, and L1 is the video memory pool. Upload and readback
// heaps count as system memory.
bool CpuResource::isLocal() const {
  return heap_.Type == D3D12_HEAP_TYPE_DEFAULT ||
         (heap_.Type == D3D12_HEAP_TYPE_CUSTOM && heap_.MemoryPoolPreference == D3D12_MEMORY_POOL_L1);
}

HRESULT CpuResource::Map(UINT subresource, const D3D12_RANGE*, void** data) {
  if (subresource >= layout_.footprints.size()) return E_INVALIDARG;
  const bool cpuVisible = heap_.Type == D3D12_HEAP_TYPE_UPLOAD || heap_.Type == D3D12_HEAP_TYPE_READBACK ||
                          (heap_.Type == D3D12_HEAP_TYPE_CUSTOM &&
                           heap_.CPUPageProperty != D3D12_CPU_PAGE_PROPERTY_NOT_AVAILABLE);
  if (!cpuVisible) return E_INVALIDARG;
  // Textures may be mapped only without asking for a pointer. Such a call still raises the map
  // count and needs its Unmap.
  if (data && !isBuffer()) return E_INVALIDARG;
  if (device()->removed()) {
    if (data) *data = nullptr;
    return DXGI_ERROR_DEVICE_REMOVED;
  }
  mapCount_.fetch_add(1);
  if (data) *data = memory_ + layout_.footprints[subresource].Offset;
  return S_OK;
}

void CpuResource::Unmap(UINT subresource, const D3D12_RANGE*) {
  if (subresource >= layout_.footprints.size()) return;
  int n = mapCount_.load();
  // Lowers the count but stops at zero, so a surplus Unmap does no harm. A failed exchange reloads
  // n, and the test against zero then runs on the fresh value.
  while (n > 0 && !mapCount_.compare_exchange_weak(n, n - 1)) {
  }
}

D3D12_GPU_VIRTUAL_ADDRESS CpuResource::GetGPUVirtualAddress() { return isBuffer() ? address_ : 0; }

HRESULT CpuResource::GetHeapProperties(D3D12_HEAP_PROPERTIES* properties, D3D12_HEAP_FLAGS* flags) {
  if (reserved_) return E_INVALIDARG;  // a reserved resource lives in no heap of its own
  if (properties) *properties = heap_;
  if (flags) *flags = D3D12_HEAP_FLAG_NONE;
  return S_OK;
}

D3D12_RESOURCE_STATES CpuResource::state(UINT subresource) {
  std::lock_guard lock(stateMutex_);
  // An index past the end, including the value for all subresources, reads as the common state.
  return subresource < states_.size() ? states_[subresource] : D3D12_RESOURCE_STATE_COMMON;
}

void CpuResource::transition(UINT subresource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  std::string line;
  {
    std::lock_guard lock(stateMutex_);
    // Buffers and simultaneous-access textures leave the common state implicitly on first use.
    const bool promotable = isBuffer() || (desc_.Flags & D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS) != 0;
    const UINT first = subresource == D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES ? 0 : subresource;
    // The all-subresources value is the largest UINT and adding one to it would wrap to 0, hence
    // the separate case. For an index out of range the loop stays empty.
    const UINT end = subresource == D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES
                         ? static_cast<UINT>(states_.size())
                         : std::min<UINT>(subresource + 1, static_cast<UINT>(states_.size()));
    // An index out of range counts as a mismatch from the start. The message then repeats the
    // expected state, as there is no current one.
    bool mismatch = subresource != D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES && subresource >= states_.size();
    D3D12_RESOURCE_STATES found = before;
    UINT where = first;
    for (UINT i = first; i < end; ++i) {
      const D3D12_RESOURCE_STATES current = states_[i];
      if (current != before && !(promotable && current == D3D12_RESOURCE_STATE_COMMON)) {
        if (!mismatch) {
          // Only the first mismatching subresource goes into the message.
          found = current;
          where = i;
        }
        mismatch = true;
      }
      // The new state is stored even after a mismatch, so one wrong barrier does not make the
      // following correct ones fail as well.
      states_[i] = after;
    }
    if (mismatch) {
      countValidationMessage();
      // Every mismatching call is counted, but a resource logs just its first, which keeps a
      // mistake repeated each frame from flooding the log.
      if (!validationLogged_) {
        validationLogged_ = true;
        line = "D3D12 VALIDATION barrier before-state mismatch resource=\"" + logSafe(debugName()) +
               "\" subresource=" + formatUInt(where) + " before=0x" + formatHex(before, 0, true) +
               " current=0x" + formatHex(found, 0, true) + " after=0x" + formatHex(after, 0, true);
      }
    }
  }
  // Written after the lock is released, so output does not hold up other threads that use the
  // states.
  if (!line.empty()) writeDeviceLine(line);
}

}  // namespace platform::cpu_device
