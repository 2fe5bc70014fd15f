#pragma once

// Video-memory accounting: the thread's allocation scope (what is being allocated right now), sizes
// as text, and the sentence that explains a failed allocation.

#include <cstdint>
#include <string>

namespace vram_accounting {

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
