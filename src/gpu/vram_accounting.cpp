/*
 * Keeps per-owner totals of video memory and turns memory figures into text. tagResource measures
 * a resource, adds it to its owner's entry and attaches a Sentinel; the Sentinel's last release
 * takes the same bytes out again through unregisterResource. The entries sit in one process-wide
 * map behind a mutex, while the allocation scope is separate for each thread and needs no lock.
 * The remaining functions format sizes, failed allocations and the breakdown line from figures the
 * caller passes in.
 */
#include "gpu/vram_accounting.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "platform/d3d12/d3d12.h"
#include "platform/environment.h"
#include "platform/text.h"

namespace vram_accounting {
namespace {
namespace vram_accounting_local {
// One scope per thread, so threads that allocate at the same time do not overwrite each other's
// size and label.
thread_local AllocationScope t_scope;
constexpr std::uint64_t kGiB = 1ull << 30;
}  // namespace vram_accounting_local
}  // namespace

class Registry {
 public:
  std::mutex mutex;
  std::unordered_map<std::uint64_t, OwnerUsage> owners;
};

// The object is never deleted, so a Sentinel released late, even during static destruction, still
// finds a valid mutex and map. The static local makes the first call thread-safe.
Registry& registry() {
  static Registry* r = new Registry;  // lives until the process ends
  return *r;
}

// Answers for IUnknown only; for other interfaces the out pointer is cleared, as COM requires on
// failure.
HRESULT Sentinel::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown) {
    *object = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

std::uint32_t Sentinel::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

// Reaching zero unregisters first, because that call reads the members, and then deletes the
// object. The count is returned from a local copy since no member may be touched after the delete.
// The acquire-release order makes other threads' earlier work on the object visible before it is
// destroyed.
std::uint32_t Sentinel::Release() noexcept {
  const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    unregisterResource(owner_, bytes_, local_);
    delete this;
  }
  return left;
}

namespace {
namespace vram_accounting_local {

// Default heaps count as local, and custom heaps only when they ask for pool L1, the adapter's own
// memory on a discrete card. Upload and readback heaps therefore count as non-local.
bool isLocalHeap(const D3D12_HEAP_PROPERTIES& heap) {
  return heap.Type == D3D12_HEAP_TYPE_DEFAULT ||
         (heap.Type == D3D12_HEAP_TYPE_CUSTOM && heap.MemoryPoolPreference == D3D12_MEMORY_POOL_L1);
}

}  // namespace vram_accounting_local
}  // namespace

bool isTagged(ID3D12Resource* resource) {
  if (!resource) return false;
  IUnknown* sentinel = nullptr;
  UINT size = sizeof(sentinel);
  if (FAILED(resource->GetPrivateData(accountingGuid, &size, &sentinel)) || !sentinel) return false;
  // GetPrivateData adds a reference to the interface it returns; without this release the Sentinel
  // would never reach zero and its bytes would stay registered.
  sentinel->Release();
  return true;
}

std::uint64_t allocationSize(ID3D12Device* device, ID3D12Resource* resource, bool& isLocal) {
  // Set before the early returns, so the caller gets a defined value even when the size is 0.
  isLocal = true;
  if (!device || !resource) return 0;
  D3D12_HEAP_PROPERTIES heap{};
  if (FAILED(resource->GetHeapProperties(&heap, nullptr))) return 0;
  isLocal = vram_accounting_local::isLocalHeap(heap);
  const D3D12_RESOURCE_DESC desc = resource->GetDesc();
  const D3D12_RESOURCE_ALLOCATION_INFO info = device->GetResourceAllocationInfo(0, 1, &desc);
  // D3D12 reports an invalid description as UINT64_MAX; passing that on would ruin an owner's
  // total.
  return info.SizeInBytes == UINT64_MAX ? 0 : info.SizeInBytes;
}

void tagResource(ID3D12Device* device, ID3D12Resource* resource, std::uint64_t owner) {
  if (!device || !resource) return;
  // A second tag would count the bytes twice, so the first owner keeps the resource.
  if (isTagged(resource)) return;
  bool local = true;
  const std::uint64_t bytes = allocationSize(device, resource, local);
  if (bytes == 0) return;
  Registry& r = registry();
  Sentinel* sentinel = new Sentinel(r, owner, bytes, local);
  {
    // This lock must end before the Release below. If attaching failed, that release is the last
    // one and enters unregisterResource, which locks the same non-recursive mutex.
    std::lock_guard lock(r.mutex);
    OwnerUsage& u = r.owners[owner];
    (local ? u.localBytes : u.nonLocalBytes) += bytes;
    ++(local ? u.localCount : u.nonLocalCount);
  }
  // The resource takes its own reference; if attaching failed, this release unregisters at once.
  resource->SetPrivateDataInterface(accountingGuid, sentinel);
  sentinel->Release();
}

void unregisterResource(std::uint64_t owner, std::uint64_t bytes, bool local) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.owners.find(owner);
  if (it == r.owners.end()) return;
  OwnerUsage& u = it->second;
  std::uint64_t& total = local ? u.localBytes : u.nonLocalBytes;
  // Subtracts at most what is there, because the unsigned total would otherwise wrap to a huge
  // value.
  total -= std::min(bytes, total);
  std::int32_t& count = local ? u.localCount : u.nonLocalCount;
  if (count > 0) --count;
  // The counts decide, not the bytes: an owner with no resources left disappears from the map.
  if (u.localCount == 0 && u.nonLocalCount == 0) r.owners.erase(it);
}

// Returns a copy made under the lock; an unknown owner reads as all zeros and gets no entry.
OwnerUsage ownerUsage(std::uint64_t owner) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.owners.find(owner);
  return it == r.owners.end() ? OwnerUsage{} : it->second;
}

OwnerUsage otherOwnersUsage(std::uint64_t owner) {
  Registry& r = registry();
  // Held for the whole loop, so the sum describes one moment and the map cannot change under the
  // iteration.
  std::lock_guard lock(r.mutex);
  OwnerUsage sum;
  for (const auto& [key, u] : r.owners) {
    if (key == owner) continue;
    sum.localBytes += u.localBytes;
    sum.nonLocalBytes += u.nonLocalBytes;
    sum.localCount += u.localCount;
    sum.nonLocalCount += u.nonLocalCount;
  }
  return sum;
}

// Hands back the old pair so that scopes can nest: the caller passes it to restoreScope when the
// inner allocation is over. Only the label's pointer is stored, so the text must outlive the
// scope.
AllocationScope setScope(std::uint64_t bytes, const char* label) {
  const AllocationScope previous = vram_accounting_local::t_scope;
  vram_accounting_local::t_scope = AllocationScope{bytes, label};
  return previous;
}

void restoreScope(AllocationScope saved) { vram_accounting_local::t_scope = saved; }

AllocationScope currentScope() { return vram_accounting_local::t_scope; }

// 524288 is half a MiB, which makes the shift round: 1,572,864 bytes (1.5 MiB) give 2, one byte
// less gives 1.
std::int64_t toMegabytes(std::uint64_t bytes) { return static_cast<std::int64_t>((bytes + 524288) >> 20); }

std::string formatSize(std::uint64_t bytes) {
  if (bytes < vram_accounting_local::kGiB) return platform::formatInt(toMegabytes(bytes)) + " MB";
  return platform::formatFixed(static_cast<double>(bytes) / static_cast<double>(vram_accounting_local::kGiB), 2) + " GB";
}

std::string outOfMemoryText(std::uint64_t neededBytes, const char* label, std::uint64_t localBudget,
                            std::uint64_t localUsage, std::uint64_t nonLocalBudget, std::uint64_t nonLocalUsage) {
  std::string text;
  if (neededBytes != 0) {
    text += " It needed " + formatSize(neededBytes) + " more";
    if (label && *label) text += std::string(" for ") + label;
    text += ";";
  }
  if (localBudget != 0) {
    text += " Halvane uses " + formatSize(localUsage) + " of the " + formatSize(localBudget) +
            " of graphics memory Windows allows it right now (" +
            formatSize(localUsage < localBudget ? localBudget - localUsage : 0) + " free)";
    if (nonLocalBudget != 0) {
      text += " and " + formatSize(nonLocalUsage) + " of " + formatSize(nonLocalBudget) + " of shared system memory";
    }
    text += ".";
  } else if (!text.empty() && text.back() == ';') {
    // With no budget known, the first part stands alone and its semicolon becomes the full stop:
    // 200 MiB for "BLAS" gives " It needed 200 MB more for BLAS."
    text.back() = '.';
  }
  return text;
}

// Rows are looked up by Category value, so they must stay in the same order as the enum.
const std::array<CategoryRow, kCategoryCount> categoryTable{{
    {"geometry", u"Geometry and material buffers"},
    {"blas", u"Geometry acceleration (BLAS)"},
    {"tlas", u"Scene acceleration (TLAS)"},
    {"tex_albedo", u"Textures: color"},
    {"tex_surface", u"Textures: normal + roughness"},
    {"tex_heap_free", u"Textures: reserved, not in use"},
    {"tex_reflection", u"Textures: reflection + lobe maps"},
    {"tex_streaming", u"Texture streaming buffers"},
    {"environment", u"Environment, sky, backplates"},
    {"luts", u"Look-up tables"},
    {"targets", u"Frame buffers"},
    {"accumulation", u"Accumulation and history"},
    {"path_state", u"Path state"},
    {"dlss", u"Denoiser: DLSS-RR"},
    {"nrd", u"Denoiser: NRD"},
    {"oidn", u"Denoiser: OIDN"},
    {"upscaler", u"Upscaler (FSR)"},
    {"frame_generation", u"Frame generation"},
    {"staging", u"Upload / build leftovers"},
    {"other_buffers", u"Other renderer buffers"},
    {"other_renderers", u"Other scene still in memory"},
}};

const char* categoryKey(std::uint8_t category) {
  return category < kCategoryCount ? categoryTable[category].key : "";
}

void Breakdown::add(std::uint8_t category, std::uint64_t categoryBytes, std::uint32_t count) {
  // An index outside the arrays is dropped, and its bytes do not show up in the accounted sum.
  if (category >= kCategoryCount) return;
  bytes[category] += categoryBytes;
  counts[category] += count;
}

std::uint64_t Breakdown::accountedBytes() const {
  std::uint64_t sum = 0;
  for (std::uint64_t b : bytes) sum += b;
  return sum;
}

std::string logBreakdown(const Breakdown& b, std::string_view reason) {
  const auto mb = [](std::uint64_t bytes) { return platform::formatInt(toMegabytes(bytes)); };
  const auto n = [](std::uint64_t value) { return platform::formatUInt(value); };
  std::string line = "VRAM BREAKDOWN reason=" + std::string(reason);
  line += " budget_mb=" + mb(b.localBudget) + " usage_mb=" + mb(b.localUsage);
  line += " free_mb=" + mb(b.localUsage < b.localBudget ? b.localBudget - b.localUsage : 0);
  line += " nonlocal_mb=" + mb(b.nonLocalUsage) + " dedicated_mb=" + mb(b.dedicatedVideoMemory);
  for (std::size_t i = 0; i < kCategoryCount; ++i) line += " " + std::string(categoryTable[i].key) + "_mb=" + mb(b.bytes[i]);
  const std::uint64_t accounted = b.accountedBytes();
  line += " accounted_mb=" + mb(accounted);
  // The categories can add up to more than the measured usage. The difference is then taken the
  // other way round and negated, since it is unsigned: usage 1000 MiB with 1100 MiB accounted
  // prints -100.
  line += " unaccounted_mb=" + (b.localUsage >= accounted ? mb(b.localUsage - accounted)
                                                          : platform::formatInt(-toMegabytes(accounted - b.localUsage)));
  line += " system_mb=" + mb(b.systemBytes);
  line += " textures_vram_mb=" + mb(b.bytes[kTexAlbedo] + b.bytes[kTexSurface] + b.bytes[kTexHeapFree] +
                                    b.bytes[kTexReflection] + b.bytes[kTexStreaming]);
  line += " textures_full_mb=" + mb(b.textureFullBytes) + " textures_ram_mb=" + mb(b.textureRamBytes);
  line += " textures=" + n(b.textures) + " meshes=" + n(b.meshes) + " blas=" + n(b.blas) +
          " blas_evicted=" + n(b.blasEvicted) + " instances=" + n(b.instances);
  line += " size=" + n(b.outputWidth) + "x" + n(b.outputHeight) + " trace=" + n(b.traceWidth) + "x" + n(b.traceHeight);
  return line;
}

// "2.5" gives 2500 ms. Text that does not parse counts as 0, unlike a missing value, which gets
// the default.
double standbyReleaseMsFromText(std::optional<std::string_view> seconds) {
  if (!seconds) return 10000.0;
  double value = 0.0;
  if (!platform::parseDouble(*seconds, value)) value = 0.0;
  return std::max(value, 0.0) * 1000.0;
}

double standbyReleaseSeconds() {
  // Evaluated on the first call and then kept, so later changes to the variable have no effect.
  // The value is in milliseconds.
  static const double ms = [] {
    const std::optional<std::string> value = platform::environmentValue("HALVANE_STANDBY_RELEASE_S");
    if (!value) return standbyReleaseMsFromText(std::nullopt);
    // Read through a 16-character buffer: a longer value reads as nothing, which parses as no number.
    return standbyReleaseMsFromText(platform::environmentString("HALVANE_STANDBY_RELEASE_S", 16, platform::EnvUnits::bytes));
  }();
  return ms;
}

}  // namespace vram_accounting
