#pragma once

// The rules by which a renderer adapts to the graphics memory the system grants it: the texture
// budget derived from the adapter's figures, the texture cap that follows it with hysteresis, the
// release and restore of the DLSS feature and the "scene too large" state, the "TEXTURE IDLE" line,
// and the resident size of a buffer. The Renderer feeds them its figures once per monitor pass.

#include <cstdint>
#include <functional>
#include <string>

struct ID3D12Resource;

namespace vram_adaptation {

inline constexpr std::uint64_t kMiB = 1ull << 20;

// The texture budget of one pass. budget -1: the adapter's budget is unknown (0).
struct TextureBudget {
  std::int64_t budget = -1;
  std::uint64_t reserve = 0;  // max(6 % of the budget, 512 MiB); 0 when the budget is 0
  bool overBudget = false;    // the usage exceeds a non-zero budget
};
// localBudget and localUsage from the adapter; heapBytes and fixedBytes (what is never evicted) from
// the texture streamer (0 without one). The textures get what the rest leaves beyond the reserve,
// never below what cannot be evicted.
TextureBudget textureBudget(std::uint64_t localBudget, std::uint64_t localUsage, std::uint64_t heapBytes,
                            std::uint64_t fixedBytes);

// The texture cap handed to the streamer: it follows a shrinking budget after 1.5 s of continued
// shortage and a growing one after 3 s. Times in milliseconds; -1: the timer is stopped.
struct TextureCap {
  std::int64_t applied = -1;  // -1: no cap
  double shrinkSince = -1.0;
  double growSince = -1.0;
  double growDelayMs = 3000.0;
  double shrinkDelayMs = 1500.0;

  // One pass with the texture budget target at time nowMs; returns the applied cap.
  std::int64_t follow(std::int64_t target, double nowMs);
  // No cap, both timers stopped.
  void clear();
};

// The sticky states of a renderer that does not fit: DLSS released, scene too large.
struct FitState {
  bool dlssReleased = false;
  std::uint64_t dlssFreedBytes = 0;
  double dlssOverSince = -1.0;
  double dlssUnderSince = -1.0;
  bool sceneTooLarge = false;
  double fitsSince = -1.0;
};
struct FitInputs {
  bool active = false;           // adaptation reacts to video memory
  double nowMs = 0.0;
  bool overBudget = false;
  bool texturesAtFloor = false;  // no streamer, or the texture budget not above its resident bytes
  bool dlssFeature = false;      // a DLSS feature exists
  std::uint64_t budget = 0, usage = 0, reserve = 0;
};
// One pass of the DLSS and scene-size rules. releaseDlss frees the feature and its resources and returns
// the bytes it freed. Writes the "ADAPTIVE ..." lines; returns true while DLSS is absent (released or
// never made).
bool adaptToVram(FitState& state, const FitInputs& in, const std::function<std::uint64_t()>& releaseDlss);

// The streamer's figures that the "TEXTURE IDLE" line reports.
struct TextureIdleFigures {
  std::uint64_t releasedTotal = 0;  // bytes
  std::uint32_t compactedHeaps = 0;
  std::uint64_t heapBytes = 0;
  std::uint64_t unusedResidentBytes = 0;
  std::uint64_t residentTiles = 0;
  double releaseMaxMs = 0.0;
  double compactMaxMs = 0.0;
};
// The last line's released total, compacted-heap count and heap bytes.
struct TextureIdleMark {
  std::uint64_t releasedTotal = 0;
  std::uint32_t compactedHeaps = 0;
  std::uint64_t heapBytes = 0;
};
// The line when the streamer has released or compacted anything and a figure moved since the last
// line (which mark then remembers); else the empty text.
std::string textureIdleLine(TextureIdleMark& mark, const TextureIdleFigures& now, std::uint64_t localUsage);

// 0 for a buffer outside the default heap; a buffer's width; else the allocation size (a reserved
// resource, which has no heap, counts at its allocation size).
std::uint64_t residentBufferSize(ID3D12Resource* resource);

}  // namespace vram_adaptation
