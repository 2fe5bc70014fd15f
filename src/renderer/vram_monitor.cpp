/*
 * Keeps the video-memory figures of the latest monitor pass and decides from them when textures,
 * DLSS and log lines must react. A pass goes through startPass, readAdapterFigures and
 * updateTextureBudget in that order; adapt and the adapter line then work on the stored results.
 * The rules for budgets and fitting live in vram_adaptation, while this class holds their state
 * between calls.
 */
#include "renderer/vram_monitor.h"

#include <cstdlib>

#include "platform/d3d12/d3d12.h"

// A found adapter is kept and returned from then on, whatever device is passed. A failure is not
// remembered, so the next call tries again.
IDXGIAdapter3* VramMonitor::adapter(ID3D12Device* device) {
  if (adapter_ || !device) return adapter_.Get();
  ComPtr<IDXGIFactory4> factory;
  if (FAILED(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.GetAddressOf())))) return nullptr;
  ComPtr<IDXGIAdapter3> found;
  if (FAILED(factory->EnumAdapterByLuid(device->GetAdapterLuid(), IID_PPV_ARGS(found.GetAddressOf())))) return nullptr;
  adapter_ = found;
  return adapter_.Get();
}

bool VramMonitor::startPass(std::chrono::steady_clock::time_point now) {
  if (lastPass_ != std::chrono::steady_clock::time_point{} && now - lastPass_ < std::chrono::milliseconds(500))
    return false;
  // The pass counts from here even if reading the figures then fails, so a failure is not retried
  // within 500 ms.
  lastPass_ = now;
  return true;
}

bool VramMonitor::readAdapterFigures(IDXGIAdapter3* adapter) {
  DXGI_QUERY_VIDEO_MEMORY_INFO local{}, nonLocal{};
  if (FAILED(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &local))) return false;
  localBudget_ = local.Budget;
  localUsage_ = local.CurrentUsage;
  if (SUCCEEDED(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &nonLocal))) {
    nonLocalBudget_ = nonLocal.Budget;
    nonLocalUsage_ = nonLocal.CurrentUsage;
  }
  return true;
}

void VramMonitor::updateTextureBudget(std::uint64_t heapBytes, std::uint64_t fixedBytes) {
  const vram_adaptation::TextureBudget budget =
      vram_adaptation::textureBudget(localBudget_, localUsage_, heapBytes, fixedBytes);
  textureBudget_ = budget.budget;
  textureReserve_ = budget.reserve;
  overBudget_ = budget.overBudget;
}

void VramMonitor::holdTextureCap(std::int64_t cap) {
  textureCap_.applied = cap;
  // 1e12 ms is over 31 years, so the wait before the cap may grow does not end within a session.
  textureCap_.growDelayMs = 1e12;
}

bool VramMonitor::adapt(bool active, double nowMs, bool texturesAtFloor, bool dlssFeature,
                        const std::function<std::uint64_t()>& releaseDlss) {
  // The flag and reserve come from updateTextureBudget, so it must have run on the same figures as
  // the budget and usage copied here.
  vram_adaptation::FitInputs in;
  in.active = active;
  in.nowMs = nowMs;
  in.overBudget = overBudget_;
  in.texturesAtFloor = texturesAtFloor;
  in.dlssFeature = dlssFeature;
  in.budget = localBudget_;
  in.usage = localUsage_;
  in.reserve = textureReserve_;
  return vram_adaptation::adaptToVram(fit_, in, releaseDlss);
}

std::string VramMonitor::textureIdleLine(const vram_adaptation::TextureIdleFigures& figures) {
  return vram_adaptation::textureIdleLine(textureIdleMark_, figures, localUsage_);
}

bool VramMonitor::adapterLineDue(std::int64_t cap, double nowMs, bool perfLog) {
  const std::int64_t shownCap = cap == -1 ? 0 : cap;
  // The cap is compared with the last written line, not the last call, so slow drift adds up: in
  // steps of 100 MiB the third one, at 300 MiB, is due.
  if (lastAdapterLineMs_ >= 0.0 && adapterLineOverBudget_ == overBudget_ &&
      std::llabs(shownCap - adapterLineCap_) < static_cast<long long>(256 * vram_adaptation::kMiB) &&
      !(perfLog && nowMs - lastAdapterLineMs_ > 10000.0))
    return false;
  lastAdapterLineMs_ = nowMs;
  adapterLineCap_ = shownCap;
  adapterLineOverBudget_ = overBudget_;
  return true;
}

const char* VramMonitor::breakdownDue(std::array<std::uint32_t, 2> size, double nowMs, double periodMs) {
  const char* reason = nullptr;
  bool followUp = false;
  if (breakdownSize_[0] == 0 && breakdownSize_[1] == 0) {
    reason = "first-frame";
    followUp = true;
  } else if (size != breakdownSize_) {
    reason = "resize";
    followUp = true;
  } else if (breakdownFollowUpMs_ >= 0.0 && nowMs >= breakdownFollowUpMs_) {
    reason = "10s-later";
  } else if (periodMs > 0.0 && nowMs - lastBreakdownMs_ >= periodMs) {
    reason = "periodic";
  } else {
    return nullptr;
  }
  breakdownSize_ = size;
  lastBreakdownMs_ = nowMs;
  // A resize restarts the wait: one at 4 s moves a follow-up due at 10 s to 14 s.
  breakdownFollowUpMs_ = followUp ? nowMs + 10000.0 : -1.0;
  return reason;
}
