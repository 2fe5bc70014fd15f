#include "gpu/vram_accounting.h"

#include "platform/text.h"

namespace vram_accounting {
namespace {
thread_local AllocationScope t_scope;
constexpr std::uint64_t kGiB = 1ull << 30;
}  // namespace

AllocationScope setScope(std::uint64_t bytes, const char* label) {
  const AllocationScope previous = t_scope;
  t_scope = AllocationScope{bytes, label};
  return previous;
}

void restoreScope(AllocationScope saved) { t_scope = saved; }

AllocationScope currentScope() { return t_scope; }

std::int64_t toMegabytes(std::uint64_t bytes) { return static_cast<std::int64_t>((bytes + 524288) >> 20); }

std::string formatSize(std::uint64_t bytes) {
  if (bytes < kGiB) return platform::formatInt(toMegabytes(bytes)) + " MB";
  return platform::formatFixed(static_cast<double>(bytes) / static_cast<double>(kGiB), 2) + " GB";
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
    text.back() = '.';
  }
  return text;
}

}  // namespace vram_accounting
