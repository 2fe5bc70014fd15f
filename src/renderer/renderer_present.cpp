// The present of a finished frame and its diagnostics: the staged image is copied into the swap
// chain's current back buffer on the present queue and presented; around it run the pose check with
// the present log, the periodic alpha check, the presentation statistics and the present watch.

#include <algorithm>
#include <cstring>

#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/system_libraries.h"
#include "platform/text.h"
#include "platform/ui_window_calls.h"
#include "renderer/present_log.h"
#include "renderer/present_watch.h"
#include "renderer/renderer.h"

namespace {

double steadyMs() {
  return std::chrono::duration<double, std::milli>(platform::steadyNow().time_since_epoch()).count();
}

// The performance counter: the steady clock in 100 ns ticks.
constexpr std::int64_t kCounterFrequency = 10000000;
std::int64_t counterNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow().time_since_epoch()).count() / 100;
}

// Writes the text's lines to the log one by one.
void writeLogLines(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    platform::writeLogLine(std::string_view(text).substr(start, (end == std::string::npos ? text.size() : end) - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

void Renderer::presentFrame(const char* what) {
  if (!swapChain || !presentQueue) return;
  // 1, 2. The pose check and, every N-th present, the alpha of the back buffer before this copy.
  checkPresentPose(what);
  if (alphaCheckPeriod > 0) {
    ++alphaCheckCounter;
    if (alphaCheckCounter % static_cast<std::uint32_t>(alphaCheckPeriod) == 0) {
      checkPresentAlpha(what, nullptr, D3D12_RESOURCE_STATE_PRESENT);
    }
  }
  // 3. Composition follows the window's size.
  resizeSwapChain();
  // 4. Sync interval and flags.
  UINT interval = 0, flags = 0;
  if (!request_.highQualityFrame) {
    if (request_.vsync) {
      interval = 1;
    } else if (tearingSupported) {
      flags = DXGI_PRESENT_ALLOW_TEARING;
    }
  }
  ComPtr<ID3D12Device> presentDevice;
  throwIfFailed(presentQueue->GetDevice(IID_PPV_ARGS(presentDevice.GetAddressOf())), what);
  // A renderer without an output texture stages its host image.
  if (!pendingStagedSource && !rayOutput && !outputImage_.empty()) pendingStagedSource = stageHostImage(what);

  if (!pendingStagedSource) {
    // 5. Nothing staged: the back buffer as it is.
    throwIfFailed(swapChain->Present(interval, flags), what);
  } else {
    // 6. The staged image into the current back buffer, then the present.
    ID3D12Resource* source = pendingStagedSource;
    pendingStagedSource = nullptr;
    const std::uint32_t s = presentSlot;
    presentSlot = 1 - presentSlot;
    throwIfFailed(presentAllocators[s]->Reset(), "Present allocator reset");
    throwIfFailed(presentList->Reset(presentAllocators[s].Get(), nullptr), "Present list reset");
    ID3D12Resource* target = backBuffers[swapChain->GetCurrentBackBufferIndex() % 2].Get();
    d3d12::copyImage(presentList.Get(), target, D3D12_RESOURCE_STATE_PRESENT, source);
    throwIfFailed(presentList->Close(), "Present list close");
    ID3D12CommandList* lists[] = {presentList.Get()};
    presentQueue->ExecuteCommandLists(1, lists);
    throwIfFailed(swapChain->Present(interval, flags), what);
    throwIfFailed(presentQueue->Signal(presentFence.Get(), ++presentFenceValue), "Present signal");
    presentSlotFenceValues[s] = presentFenceValue;
  }
  // 7 to 9.
  ++presents;
  latencyWaitDone = false;
  if (presentStats) logPresentStats();
  tickPresentWatch();
}

void Renderer::waitForPresents() {
  if (!presentFence || !presentFenceEvent || presentFence->GetCompletedValue() >= presentFenceValue) return;
  if (SUCCEEDED(presentFence->SetEventOnCompletion(presentFenceValue, presentFenceEvent))) {
    platform::waitForEvent(presentFenceEvent, 2000);
  }
}

ID3D12Resource* Renderer::stageHostImage(const char* what) {
  ID3D12Resource* staging = presentThroughStaging();
  if (!staging) return nullptr;
  ComPtr<ID3D12Device> owner;
  throwIfFailed(presentQueue->GetDevice(IID_PPV_ARGS(owner.GetAddressOf())), what);
  const D3D12_RESOURCE_DESC desc = staging->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT64 total = 0;
  owner->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  if (!presentUpload || presentUpload->GetDesc().Width < total) {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_UPLOAD);
    const D3D12_RESOURCE_DESC bufferDesc = d3d12::bufferDesc(total);
    throwIfFailed(owner->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &bufferDesc,
                                                 D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                 IID_PPV_ARGS(presentUpload.ReleaseAndGetAddressOf())),
                  what);
  }
  void* mapped = nullptr;
  throwIfFailed(presentUpload->Map(0, nullptr, &mapped), what);
  const std::uint32_t w = std::min<std::uint32_t>(outputWidth(), static_cast<std::uint32_t>(desc.Width));
  const std::uint32_t h = std::min<std::uint32_t>(outputHeight(), desc.Height);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(static_cast<std::uint8_t*>(mapped) + footprint.Offset + std::size_t{y} * footprint.Footprint.RowPitch,
                outputImage_.data() + std::size_t{y} * outputWidth() * 4, std::size_t{w} * 4);
  }
  presentUpload->Unmap(0, nullptr);
  // The upload runs on the present queue ahead of the present's own list.
  const std::uint32_t s = presentSlot;
  throwIfFailed(presentAllocators[s]->Reset(), "Present allocator reset");
  throwIfFailed(presentList->Reset(presentAllocators[s].Get(), nullptr), "Present list reset");
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition = {staging, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COMMON,
                        D3D12_RESOURCE_STATE_COPY_DEST};
  presentList->ResourceBarrier(1, &barrier);
  d3d12::copyFootprintsToTexture(presentList.Get(), staging, presentUpload.Get(), &footprint, 1);
  std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
  presentList->ResourceBarrier(1, &barrier);
  throwIfFailed(presentList->Close(), "Present list close");
  ID3D12CommandList* lists[] = {presentList.Get()};
  presentQueue->ExecuteCommandLists(1, lists);
  // The allocator is reset again by the present: wait for this list first.
  throwIfFailed(presentQueue->Signal(presentFence.Get(), ++presentFenceValue), "Present signal");
  if (presentFence->GetCompletedValue() < presentFenceValue) {
    throwIfFailed(presentFence->SetEventOnCompletion(presentFenceValue, presentFenceEvent), "Present fence event");
    platform::waitForEvent(presentFenceEvent, 5000);
  }
  return staging;
}

void Renderer::checkPresentPose(const char* what) {
  PresentPose pose{presentedCameraCount, presentedCameraCount, 1.0f};
  if (pendingBlend.pending) pose = {pendingBlend.from, pendingBlend.to, pendingBlend.t};
  pendingBlend.pending = false;
  if (poseCheckMode < 0) {
    const std::string value = platform::environmentString("HALVANE_PRESENT_POSE_CHECK", 8);
    poseCheckMode = !value.empty() && value[0] == '0' ? 0 : 1;
    if (poseCheckMode == 0) platform::writeLogLine("PRESENT POSE CHECK off");
  }
  if (poseCheckMode == 0 || request_.highQualityFrame) return;
  if (!presentLog) presentLog = std::make_shared<PresentLog>();
  const double now = steadyMs();
  std::string message;
  if (presentLog->record(now, what, pose, cameraChangeCount, cameraChangeTimeMs, message, 4)) {
    if (!message.empty()) platform::writeLogLine(message);
    if (!presentLogDumped) {
      presentLogDumped = true;
      writeLogLines(presentLog->dump(now));
    }
  }
  const double run = presentLog->staleRun > 0 ? now - presentLog->runStartMs : 0.0;
  if (run >= 250.0) captureStallReport();
}

void Renderer::checkPresentAlpha(const char* what, ID3D12Resource* resource, D3D12_RESOURCE_STATES state) {
  if (!resource) {
    if (!swapChain) return;
    resource = backBuffers[swapChain->GetCurrentBackBufferIndex() % 2].Get();
  }
  const D3D12_RESOURCE_DESC desc = resource->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT64 total = 0;
  device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  ComPtr<ID3D12Resource> readback;
  createBuffer(readback, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "alpha readback");
  resetCommandList();
  transitionResource(resource, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  D3D12_TEXTURE_COPY_LOCATION to{};
  to.pResource = readback.Get();
  to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  to.PlacedFootprint = footprint;
  D3D12_TEXTURE_COPY_LOCATION from{};
  from.pResource = resource;
  from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  from.SubresourceIndex = 0;
  commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  transitionResource(resource, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
  submitAndWait();
  void* mapped = nullptr;
  throwIfFailed(readback->Map(0, nullptr, &mapped), "Alpha readback");
  std::uint32_t minimum = 255;
  std::uint64_t below = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(mapped) + footprint.Offset;
  for (UINT y = 0; y < desc.Height; ++y) {
    const std::uint8_t* row = bytes + std::size_t{y} * footprint.Footprint.RowPitch;
    for (UINT64 x = 0; x < desc.Width; ++x) {
      const std::uint8_t a = row[x * 4 + 3];
      minimum = std::min<std::uint32_t>(minimum, a);
      if (a < 255) ++below;
    }
  }
  readback->Unmap(0, nullptr);
  readback.Reset();
  platform::writeLogLine("PRESENT ALPHA min=" + platform::formatUInt(minimum) + " below255=" +
                         platform::formatUInt(below) + " what=" + what + " composed=" + (usesComposition ? "1" : "0") +
                         " hq=" + (request_.highQualityFrame ? "1" : "0") + " idle=" + (idleImage_.showing() ? "1" : "0"));
}

void Renderer::logPresentStats() {
  const std::int64_t q = counterNow();
  UINT newest = 0;
  if (SUCCEEDED(swapChain->GetLastPresentCount(&newest))) presentStatSlots[newest % 128] = {newest, q};
  DXGI_FRAME_STATISTICS statistics{};
  if (SUCCEEDED(swapChain->GetFrameStatistics(&statistics)) && statistics.PresentCount > 0) {
    const PresentStatSlot& slot = presentStatSlots[statistics.PresentCount % 128];
    if (slot.count == statistics.PresentCount && statistics.SyncQPCTime >= slot.counter) {
      ++presentLatencySamples;
      presentLatencySumMs += static_cast<double>(statistics.SyncQPCTime - slot.counter) * 1000.0 / kCounterFrequency;
    }
  }
  if (presentStatsWindowStart == 0) presentStatsWindowStart = q;
  if (++presentsInWindow < 60) return;
  const double seconds = static_cast<double>(q - presentStatsWindowStart) / kCounterFrequency;
  const double fps = seconds > 0.0 ? 60.0 / seconds : 0.0;
  const double latency = presentLatencySamples > 0 ? presentLatencySumMs / presentLatencySamples : -1.0;
  platform::writeLogLine(std::string("PRESENT STATS mode=") + (usesComposition ? "composition" : "window") +
                         " presents=60 fps=" + platform::formatGeneral(fps) +
                         " latency_ms=" + platform::formatGeneral(latency) +
                         " latency_samples=" + platform::formatUInt(presentLatencySamples));
  presentStatsWindowStart = q;
  presentLatencySamples = 0;
  presentsInWindow = 0;
  presentLatencySumMs = 0.0;
}

void Renderer::tickPresentWatch() {
  if (!presentWatch || presentWatch->mode != 0) {
    if (!swapChain) return;
    UINT newest = 0;
    DXGI_FRAME_STATISTICS statistics{};
    const bool newestOk = SUCCEEDED(swapChain->GetLastPresentCount(&newest));
    const bool shownOk = SUCCEEDED(swapChain->GetFrameStatistics(&statistics));
    watchPresent(newest, statistics.PresentCount, newestOk && shownOk && statistics.PresentCount != 0);
  }
}

namespace {

// The desktop compositor's timing query, resolved once per process; null when the system has none.
struct CompositionTimingInfo {
  std::uint32_t cbSize;
  std::uint8_t rest[288];
};
static_assert(sizeof(CompositionTimingInfo) == 292);
using CompositionTimingQuery = long (*)(void* window, CompositionTimingInfo* info);

CompositionTimingQuery compositionTimingQuery() {
  static const CompositionTimingQuery query = [] {
    const platform::LibraryHandle library = platform::loadLibrary("dwmapi.dll");
    return library ? reinterpret_cast<CompositionTimingQuery>(
                         platform::libraryEntryPoint(library, "DwmGetCompositionTimingInfo"))
                   : nullptr;
  }();
  return query;
}

}  // namespace

void Renderer::watchPresent(std::uint32_t newest, std::uint32_t shown, bool valid) {
  if (!presentWatch) {
    presentWatch = std::make_shared<PresentWatch>();
    for (const std::string& line : presentWatch->readSettings()) platform::writeLogLine(line);
  }
  PresentWatch& watch = *presentWatch;
  if (watch.mode == 0 || presentWindow == nullptr) return;
  const double now = steadyMs();
  const auto window = static_cast<platform::ui::WindowHandle>(presentWindow);
  platform::ui::WindowHandle root = platform::ui::getAncestor(window, platform::ui::kGaRoot);
  if (!root) root = window;
  const bool visible = platform::ui::isWindowVisible(window) && !platform::ui::isIconic(root);
  PresentWatch::RefreshQuery query;
  if (const CompositionTimingQuery timing = compositionTimingQuery()) {
    query = [timing]() -> std::optional<std::uint64_t> {
      CompositionTimingInfo info{};
      info.cbSize = sizeof(info);
      if (timing(nullptr, &info) < 0) return std::nullopt;
      // The refresh count follows the size word, the refresh rate and period, and the compose rate
      // and blank time (packed, 36 bytes in).
      std::uint64_t refreshCount = 0;
      std::memcpy(&refreshCount, info.rest + 32, sizeof(refreshCount));
      return refreshCount;
    };
  }
  const bool refreshing = watch.displayRefreshing(now, query);
  const PresentWatch::Step step = watch.sample(now, visible, refreshing, newest, shown, valid, usesComposition,
                                               frameGeneration->presenting(), stallReportTaken);
  for (const std::string& line : step.lines) platform::writeLogLine(line);
  if (step.recoverAttempt > 0) {
    try {
      refreshCompositionContent(step.recoverAttempt);
    } catch (const std::exception& e) {
      platform::writeLogLine(std::string("PRESENT RECOVER failed: ") + e.what());
    }
  }
  if (step.dumpPresentLog) {
    writeLogLines(presentLog ? presentLog->dump(now) : std::string());
    captureStallReport();
  }
}
