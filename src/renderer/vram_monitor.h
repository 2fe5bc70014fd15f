#pragma once

// The renderer's video-memory monitor: the adapter it asks for its figures (made on first need), the
// adapter's dedicated memory, the figures of the last monitor pass (local and non-local budget and
// usage), the texture budget and reserve drawn from them, the texture cap that follows that budget,
// the sticky fit states (DLSS released for memory, scene too large), the marks of the last "TEXTURE
// IDLE" and "VRAM adapter=" lines and the schedule of the "VRAM BREAKDOWN" lines. The Renderer holds
// one; its named operations (vramMonitorTick, adaptToVram, logVramAdapter, vramBreakdownTick,
// adaptiveStatus) bring the device, the texture streamer's figures and the DLSS release and call these
// members.
//
// Threads: the thread that draws (the load thread while the renderer is built); no locks.
//
// Guarantees: a monitor pass runs at most every 500 ms; the texture budget, reserve and over-budget
// flag always come from one pass's figures; the texture cap only changes through its hysteresis (or is
// cleared); a line mark moves only when its line is written.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "gpu/vram_adaptation.h"
#include "platform/d3d12/com.h"
#include "platform/d3d12/dxgi.h"

struct ID3D12Device;

class VramMonitor {
 public:
  // --- The adapter -----------------------------------------------------------------------------------
  // The adapter of the device, made on first need; null when it cannot be found (or without a device).
  IDXGIAdapter3* adapter(ID3D12Device* device);
  bool hasAdapter() const { return adapter_.Get() != nullptr; }
  // The adapter's dedicated memory in bytes as read when the device was made; 0 when not known.
  std::uint64_t dedicatedVideoMemory() const { return dedicatedVideoMemory_; }
  void setDedicatedVideoMemory(std::uint64_t bytes) { dedicatedVideoMemory_ = bytes; }

  // --- One monitor pass -------------------------------------------------------------------------------
  // True when a pass is due at now (the first, or 500 ms after the last), which then counts as the last.
  bool startPass(std::chrono::steady_clock::time_point now);
  // Reads the adapter's local and non-local budget and usage; false (nothing changed) when the local
  // figures cannot be read. A failed non-local read keeps the previous non-local figures.
  bool readAdapterFigures(IDXGIAdapter3* adapter);
  // The texture budget, reserve and over-budget flag from this pass's figures and the streamer's heap
  // and never-evicted bytes (0 without a streamer).
  void updateTextureBudget(std::uint64_t heapBytes, std::uint64_t fixedBytes);
  // The texture cap after one more step towards the texture budget at nowMs; -1 none.
  std::int64_t followTextureCap(double nowMs) { return textureCap_.follow(textureBudget_, nowMs); }
  // No cap, its timers stopped.
  void clearTextureCap() { textureCap_.clear(); }
  // Holds the cap at cap bytes from now on: the budget never raises it again (only shrinks may follow).
  void holdTextureCap(std::int64_t cap);
  // One pass of the DLSS and scene-size rules (vram_adaptation::adaptToVram) with this pass's figures.
  // texturesAtFloor: no streamer, or the texture budget not above what it never evicts. True while DLSS
  // is absent.
  bool adapt(bool active, double nowMs, bool texturesAtFloor, bool dlssFeature,
             const std::function<std::uint64_t()>& releaseDlss);
  // True when the texture budget is not above fixedBytes (what the streamer never evicts).
  bool texturesAtFloor(std::uint64_t fixedBytes) const {
    return textureBudget_ <= static_cast<std::int64_t>(fixedBytes);
  }
  // The "TEXTURE IDLE" line for the streamer's figures, or the empty text (see textureIdleLine).
  std::string textureIdleLine(const vram_adaptation::TextureIdleFigures& figures);
  // True when a "VRAM adapter=" line is due: the first, a flip of the over-budget flag, a cap 256 MiB or
  // more away from the last line's (cap -1 shows as 0), or with perfLog 10 s after the last line; the
  // line then counts as written.
  bool adapterLineDue(std::int64_t cap, double nowMs, bool perfLog);
  // The reason of a "VRAM BREAKDOWN" line due at nowMs for an output of size: "first-frame", "resize"
  // (both ask for a "10s-later" line), "10s-later", "periodic" (periodMs > 0 since the last); null when
  // none is due. A line that is due counts as written.
  const char* breakdownDue(std::array<std::uint32_t, 2> size, double nowMs, double periodMs);
  // DLSS was released to free memory (as adapt does when the rules ask for it).
  void markDlssReleased() { fit_.dlssReleased = true; }

  // --- The last pass's figures --------------------------------------------------------------------------
  std::uint64_t localBudget() const { return localBudget_; }
  std::uint64_t localUsage() const { return localUsage_; }
  std::uint64_t nonLocalBudget() const { return nonLocalBudget_; }
  std::uint64_t nonLocalUsage() const { return nonLocalUsage_; }
  std::int64_t textureBudget() const { return textureBudget_; }  // bytes; -1 unknown
  std::uint64_t textureReserve() const { return textureReserve_; }
  bool overBudget() const { return overBudget_; }
  const vram_adaptation::FitState& fit() const { return fit_; }

 private:
  ComPtr<IDXGIAdapter3> adapter_;
  std::uint64_t dedicatedVideoMemory_ = 0;
  std::chrono::steady_clock::time_point lastPass_{};  // the epoch: never
  std::uint64_t localBudget_ = 0, localUsage_ = 0, nonLocalBudget_ = 0, nonLocalUsage_ = 0;
  std::int64_t textureBudget_ = -1;
  std::uint64_t textureReserve_ = 0;
  bool overBudget_ = false;
  vram_adaptation::TextureCap textureCap_;
  vram_adaptation::FitState fit_;
  double lastAdapterLineMs_ = -1.0;
  std::int64_t adapterLineCap_ = 0;
  bool adapterLineOverBudget_ = false;
  vram_adaptation::TextureIdleMark textureIdleMark_;
  std::array<std::uint32_t, 2> breakdownSize_{};  // the output size of the last breakdown (0 by 0: none yet)
  double lastBreakdownMs_ = -1.0;
  double breakdownFollowUpMs_ = -1.0;  // a "10s-later" line is due then; -1 none
};
