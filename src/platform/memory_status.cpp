/*
 * Estimates how much memory can still be allocated from a single read of /proc/meminfo, and
 * advises the kernel to back big blocks with large pages. Both functions are best effort: the
 * first gives nothing when the figures are missing, the second ignores what madvise returns.
 */
#include "platform/memory_status.h"

#include <sys/mman.h>

#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {

namespace {
namespace memory_status_local {
// The value in kB of a "Name:   123 kB" line.
std::optional<std::uint64_t> meminfoField(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // The colon must follow directly, so a longer field name that merely begins with name does not
    // match.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      const IntParse p = parseIntPrefix(line.substr(name.size() + 1));
      if (p.status == ParseStatus::ok && p.value >= 0) return static_cast<std::uint64_t>(p.value);
      return std::nullopt;
    }
    at = end + 1;
  }
  return std::nullopt;
}
}  // namespace memory_status_local
}  // namespace

std::optional<std::uint64_t> availablePageFileBytes() {
  std::string text;
  try {
    text = readFile("/proc/meminfo", 1 << 20);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> available = memory_status_local::meminfoField(text, "MemAvailable");
  const std::optional<std::uint64_t> swapFree = memory_status_local::meminfoField(text, "SwapFree");
  if (!available) return std::nullopt;
  // The fields are in kB: 1000 available and 500 of free swap give 1,536,000 bytes. A missing
  // SwapFree counts as 0.
  return (*available + swapFree.value_or(0)) * 1024;
}

void preferLargePages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kLarge = 2u << 20;
  // From 4 MiB on, a block holds at least one aligned 2 MiB page wherever it starts.
  if (bytes < 2 * kLarge) return;
  // The start is rounded up and the end down, so memory outside the block is never advised: 5 MiB
  // starting at 3 MiB gives the range from 4 to 8 MiB.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kLarge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace platform
