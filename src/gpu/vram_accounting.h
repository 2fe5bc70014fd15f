#pragma once

// Video-memory accounting: the thread's allocation scope (what is being allocated right now), the
// registry of live resources per owner, the categories of one renderer's memory and its breakdown
// line, sizes as text, and the sentence that explains a failed allocation.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/d3d12/com.h"

struct ID3D12Device;
struct ID3D12Resource;

namespace vram_accounting {

// Private-data key under which a tagged resource carries its Sentinel.
inline constexpr GUID accountingGuid{0xE7A5C1B2, 0x6F0D, 0x4C9B, {0x9A, 0x51, 0x56, 0xD2, 0xF0, 0xB7, 0xA3, 0xC4}};

// Bytes and counts of one owner's live tagged resources. Local: in the adapter's own memory.
struct OwnerUsage {
  std::uint64_t localBytes = 0;
  std::uint64_t nonLocalBytes = 0;
  std::int32_t localCount = 0;
  std::int32_t nonLocalCount = 0;
};

class Registry;
// The process-wide registry, made on first use, never destroyed.
Registry& registry();

// Attached to a tagged resource as private data; when the resource goes, its release takes the bytes
// out of the registry.
class Sentinel final : public IUnknown {
 public:
  Sentinel(Registry& registry, std::uint64_t owner, std::uint64_t bytes, bool local)
      : registry_(registry), owner_(owner), bytes_(bytes), local_(local) {}
  HRESULT QueryInterface(REFIID riid, void** object) override;
  std::uint32_t AddRef() override;
  // An exception while unregistering ends the process.
  std::uint32_t Release() noexcept override;

 private:
  ~Sentinel() = default;
  std::atomic<std::uint32_t> refs_{1};
  Registry& registry_;
  std::uint64_t owner_;
  std::uint64_t bytes_;
  bool local_;
};

// Registers a resource under an owner (once per resource) and attaches a Sentinel. Never throws for
// a failing query: the resource then stays untagged.
void tagResource(ID3D12Device* device, ID3D12Resource* resource, std::uint64_t owner);
OwnerUsage ownerUsage(std::uint64_t owner);
// The field-wise sum of every other owner's entry.
OwnerUsage otherOwnersUsage(std::uint64_t owner);
bool isTagged(ID3D12Resource* resource);
// The resource's allocation size; isLocal tells where it lives. 0 for a null device or resource, or one
// without a heap.
std::uint64_t allocationSize(ID3D12Device* device, ID3D12Resource* resource, bool& isLocal);
// Takes bytes and one count out of an owner's entry (never below zero); erases an entry left empty.
void unregisterResource(std::uint64_t owner, std::uint64_t bytes, bool local);

// The allocation in progress on this thread: its size and its label (not owned; null when none).
struct AllocationScope {
  std::uint64_t bytes = 0;
  const char* label = nullptr;
};

// Stores the pair as the thread's scope and returns the previous one.
AllocationScope setScope(std::uint64_t bytes, const char* label);
void restoreScope(AllocationScope saved);
AllocationScope currentScope();

// Opens a scope for its lifetime and restores the previous one on every exit path.
class ScopeGuard {
 public:
  ScopeGuard(std::uint64_t bytes, const char* label) : saved_(setScope(bytes, label)) {}
  ~ScopeGuard() { restoreScope(saved_); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  AllocationScope saved_;
};

// MiB rounded to nearest.
std::int64_t toMegabytes(std::uint64_t bytes);
// "12 MB" below 1 GiB, "1.50 GB" from 1 GiB on.
std::string formatSize(std::uint64_t bytes);

// The out-of-memory sentence (starts with a blank), from the scope and the adapter's figures.
std::string outOfMemoryText(std::uint64_t neededBytes, const char* label, std::uint64_t localBudget,
                            std::uint64_t localUsage, std::uint64_t nonLocalBudget, std::uint64_t nonLocalUsage);

// --- Categories and the breakdown -----------------------------------------------------------------

inline constexpr std::size_t kCategoryCount = 21;
enum Category : std::uint8_t {
  kGeometry, kBlas, kTlas, kTexAlbedo, kTexSurface, kTexHeapFree, kTexReflection, kTexStreaming, kEnvironment,
  kLuts, kTargets, kAccumulation, kPathState, kDlss, kNrd, kOidn, kUpscaler, kFrameGeneration, kStaging,
  kOtherBuffers, kOtherRenderers
};
struct CategoryRow {
  const char* key;       // used in the log lines
  const char16_t* label;  // the category in words
};
// Fixed order: the order of the "_mb=" fields of the breakdown line.
extern const std::array<CategoryRow, kCategoryCount> categoryTable;
// The key of a row (the index taken as an unsigned byte; callers pass 0 to 20).
const char* categoryKey(std::uint8_t category);

struct Breakdown {
  std::array<std::uint64_t, kCategoryCount> bytes{};
  std::array<std::uint32_t, kCategoryCount> counts{};
  std::uint64_t systemBytes = 0;  // this owner's non-local bytes
  std::uint64_t localBudget = 0, localUsage = 0, nonLocalBudget = 0, nonLocalUsage = 0;
  std::uint64_t dedicatedVideoMemory = 0, sharedSystemMemory = 0;
  std::uint32_t meshes = 0, blas = 0, blasEvicted = 0, instances = 0, textures = 0;
  std::uint64_t textureFullBytes = 0;  // texture streaming only
  std::uint64_t textureRamBytes = 0;   // texture bytes outside video memory
  std::uint32_t outputWidth = 0, outputHeight = 0, traceWidth = 0, traceHeight = 0;

  void add(std::uint8_t category, std::uint64_t categoryBytes, std::uint32_t count);
  // The sum of the 21 byte totals.
  std::uint64_t accountedBytes() const;
};

// The "VRAM BREAKDOWN reason=..." line (no line end).
std::string logBreakdown(const Breakdown& breakdown, std::string_view reason);

// The idle time in milliseconds after which the denoisers release their pools, for a value of
// HALVANE_STANDBY_RELEASE_S (seconds; negative gives 0; no value gives 10,000 ms). 0 turns it off.
double standbyReleaseMsFromText(std::optional<std::string_view> seconds);
// The same for this run, HALVANE_STANDBY_RELEASE_S read once.
double standbyReleaseSeconds();

}  // namespace vram_accounting
