#pragma once

// Video-memory accounting: the thread's allocation scope (what is being allocated right now), sizes
// as text, and the sentence that explains a failed allocation.

#include <atomic>
#include <cstdint>
#include <string>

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

}  // namespace vram_accounting
