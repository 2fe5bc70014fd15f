// The presenter's members: the swap chain with its composition transform, the staged present on the
// present queue and the one recording of a copy into the back buffer and its present, the pose check,
// the statistics and the present watch.

#include "renderer/presenter.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/system_libraries.h"
#include "platform/text.h"
#include "platform/ui_window_calls.h"
#include "renderer/present_watch.h"
#include "renderer/presentation_setup.h"

namespace presenter {

// Steady-clock milliseconds with their fraction kept. checkPose and watch both take their time
// from here, so their times share one origin; only differences between two values mean anything.
double steadyMs() {
  return std::chrono::duration<double, std::milli>(platform::steadyNow().time_since_epoch()).count();
}

// The performance counter: the steady clock in 100 ns ticks.
constexpr std::int64_t kCounterFrequency = 10000000;
// The division truncates to whole ticks, so 1250 ns gives 12. logStats subtracts these values from
// the frame statistics' SyncQPCTime and divides by kCounterFrequency to get seconds.
std::int64_t counterNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow().time_since_epoch()).count() / 100;
}

// Writes the text's lines to the log one by one.
void writeLogLines(const std::string& text) {
  // Empty text writes nothing, and a final newline adds no empty line: "a\nb\n" writes "a" and
  // "b". An empty line in the middle is still written.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    platform::writeLogLine(std::string_view(text).substr(start, (end == std::string::npos ? text.size() : end) - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// Every number other than 0, 1 and 2 reads as premul, which matches createSwapChain, where an
// unknown variant name becomes 3.
const char* variantName(std::int32_t variant) {
  switch (variant) {
    case 0: return "ignore";
    case 1: return "opacity";
    case 2: return "clip";
    default: return "premul";
  }
}

// The desktop compositor's timing query, resolved once per process; null when the system has none.
struct CompositionTimingInfo {
  std::uint32_t cbSize;
  std::uint8_t rest[288];
};
// The bytes after the size word are held as a plain array because a 64-bit member there would be
// padded to offset 8. The size must be exactly 4 + 288, since watch passes it to the query in
// cbSize.
static_assert(sizeof(CompositionTimingInfo) == 292);
using CompositionTimingQuery = long (*)(void* window, CompositionTimingInfo* info);

CompositionTimingQuery compositionTimingQuery() {
  // The static is initialised by the first call and its result is kept, a null included. With
  // null, watch passes an empty query, which the present watch takes as a refreshing display.
  static const CompositionTimingQuery query = [] {
    const platform::LibraryHandle library = platform::loadLibrary("dwmapi.dll");
    return library ? reinterpret_cast<CompositionTimingQuery>(
                         platform::libraryEntryPoint(library, "DwmGetCompositionTimingInfo"))
                   : nullptr;
  }();
  return query;
}

}  // namespace presenter

// Works only on what the recording hands it, so two threads can use it with separate allocators,
// lists and fences. A failing step throws through r.check and the later steps do not run.
void Presenter::recordCopyAndPresent(const PresentRecording& r, ID3D12Resource* image, PresentSync sync,
                                     std::uint64_t fenceValue) {
  // An allocator may be reset only when the GPU has finished the lists recorded from it, so the
  // caller must have waited for its last fence value. The list itself can be reset right after it
  // was submitted, which lets one list serve several allocators.
  r.check(r.allocator->Reset(), r.allocatorReset);
  r.check(r.list->Reset(r.allocator, nullptr), r.listReset);
  // The index has to be read before Present, which moves on to the other buffer.
  ID3D12Resource* target = r.backBuffers[r.swapChain->GetCurrentBackBufferIndex() % 2];
  d3d12::copyImage(r.list, target, D3D12_RESOURCE_STATE_PRESENT, image);
  r.check(r.list->Close(), r.listClose);
  ID3D12CommandList* lists[] = {r.list};
  r.queue->ExecuteCommandLists(1, lists);
  r.check(r.swapChain->Present(sync.interval, sync.flags), r.present);
  // The signal is queued behind the copy, so once the fence reaches fenceValue the image has been
  // read and both it and the allocator can be used again.
  r.check(r.queue->Signal(r.fence, fenceValue), r.signal);
}

void Presenter::createSwapChain(void* window, ID3D12CommandQueue* queue, std::uint32_t outputWidth,
                                std::uint32_t outputHeight) {
  ComPtr<IDXGIFactory6> factory;
  throwIfFailed(CreateDXGIFactory1(IID_PPV_ARGS(factory.GetAddressOf())), "DXGI");
  DXGI_SWAP_CHAIN_DESC1 desc{};
  desc.Width = outputWidth;
  desc.Height = outputHeight;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.Stereo = FALSE;
  desc.SampleDesc = {1, 0};
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  // Two buffers is the minimum for the flip model, and backBuffers_ and the index modulo 2 depend
  // on this count.
  desc.BufferCount = 2;
  desc.Scaling = DXGI_SCALING_STRETCH;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
  // SetMaximumFrameLatency and the waitable handle taken further down work only on a swap chain
  // created with this flag.
  desc.Flags = DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT;

  ComPtr<IDXGIFactory5> factory5;
  if (SUCCEEDED(factory->QueryInterface(IID_PPV_ARGS(factory5.GetAddressOf())))) {
    BOOL allowTearing = FALSE;
    if (SUCCEEDED(factory5->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &allowTearing, sizeof(allowTearing))) &&
        allowTearing) {
      tearingSupported_ = true;
      // A present may ask for tearing only if the chain was created with this flag, so the flag
      // and tearingSupported_ are set together.
      desc.Flags |= DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING;
    }
  }
  window_ = window;

  ComPtr<IDXGISwapChain1> chain;
  if (presentMode() == 1) {
    const platform::LibraryHandle library = platform::loadLibrary("dcomp.dll");
    void* entry = library ? platform::libraryEntryPoint(library, "DCompositionCreateDevice") : nullptr;
    // The library is loaded at run time, so window mode does not depend on it. Composition mode
    // throws here and does not fall back to a window swap chain.
    if (entry == nullptr) throw std::runtime_error("dcomp.dll unavailable");
    const auto create = reinterpret_cast<DCompositionCreateDeviceFunction>(entry);
    ComPtr<IDCompositionDevice> dcompDevice;
    ComPtr<IDCompositionTarget> target;
    ComPtr<IDCompositionVisual> visual;
    throwIfFailed(create(nullptr, IID_PPV_ARGS(dcompDevice.GetAddressOf())), "DirectComposition device");
    throwIfFailed(dcompDevice->CreateTargetForHwnd(window, TRUE, target.GetAddressOf()), "DirectComposition target");
    throwIfFailed(dcompDevice->CreateVisual(visual.GetAddressOf()), "DirectComposition visual");

    if (const std::optional<std::string> variant = platform::environmentValue("HALVANE_PRESENT_VARIANT")) {
      const std::string v = platform::environmentString("HALVANE_PRESENT_VARIANT", 16);
      // An unset variable leaves variant_ at its initial 3, and a set but unknown name also gives
      // 3.
      variant_ = v == "opacity" ? 1 : (v == "clip" ? 2 : (v == "ignore" ? 0 : 3));
    }
    DXGI_SWAP_CHAIN_DESC1 composed = desc;
    composed.Scaling = DXGI_SCALING_STRETCH;
    // Only premul lets the back buffer's alpha reach the compositor; the other three variants have
    // it ignored.
    composed.AlphaMode = variant_ == 3 ? DXGI_ALPHA_MODE_PREMULTIPLIED : DXGI_ALPHA_MODE_IGNORE;
    // The tearing flag is taken off for composition, and tearingSupported_ is cleared below to
    // match. Otherwise sync would ask for tearing on a chain made without it.
    composed.Flags = static_cast<UINT>(composed.Flags & ~static_cast<UINT>(DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING));
    throwIfFailed(factory->CreateSwapChainForComposition(queue, &composed, nullptr, chain.GetAddressOf()),
                  "Composition swap chain");
    throwIfFailed(visual->SetContent(chain.Get()), "DirectComposition content");
    if (variant_ == 1) {
      ComPtr<IDCompositionEffectGroup> group;
      throwIfFailed(dcompDevice->CreateEffectGroup(group.GetAddressOf()), "DirectComposition effect group");
      throwIfFailed(group->SetOpacity(0.999f), "DirectComposition opacity");
      throwIfFailed(visual->SetEffect(group.Get()), "DirectComposition effect");
    }
    throwIfFailed(target->SetRoot(visual.Get()), "DirectComposition root");
    // The members keep the composition objects alive; releasing the target or the device would
    // take the content off the window.
    compositionDevice_ = dcompDevice;
    compositionTarget_ = target;
    compositionVisual_ = visual;
    usesComposition_ = true;
    tearingSupported_ = false;
    std::cout << std::string("PRESENT MODE composition variant=") + presenter::variantName(variant_) + "\n" << std::flush;
  } else {
    throwIfFailed(factory->CreateSwapChainForHwnd(queue, window, &desc, nullptr, nullptr, chain.GetAddressOf()),
                  "Swapchain");
    std::cout << "PRESENT MODE window\n" << std::flush;
  }
  throwIfFailed(chain->QueryInterface(IID_PPV_ARGS(swapChain_.ReleaseAndGetAddressOf())), "Swapchain3");

  // Zero sizes make sizeChanged true for a window with a non-empty client area and mark the next
  // resize as the first. That resize also commits the tree built above, which does not show before
  // a commit.
  clientSize_ = {0, 0};
  outputSize_ = {0, 0};
  resize(outputWidth, outputHeight);

  // Only the first character counts: "1" and "10" turn the statistics on, while "true" and an
  // unset variable leave them off.
  statsOn_ = platform::environmentString("HALVANE_PRESENT_STATS", 32).rfind('1', 0) == 0;
  const platform::IntParse check = platform::parseIntPrefix(platform::environmentString("HALVANE_PRESENT_ALPHA_CHECK", 32));
  // Text that is no number, zero and negative values all become 0, which alphaCheckDue treats as
  // off.
  alphaCheckPeriod_ = check.status == platform::ParseStatus::invalid || check.value < 1 ? 0 : static_cast<std::int32_t>(check.value);

  ComPtr<IDXGISwapChain2> chain2;
  // One queued frame at most keeps latency low. If either call fails the handle stays null, and
  // takeLatencyWait then asks for no wait.
  if (SUCCEEDED(swapChain_->QueryInterface(IID_PPV_ARGS(chain2.GetAddressOf()))) &&
      SUCCEEDED(chain2->SetMaximumFrameLatency(1))) {
    frameLatencyHandle_ = chain2->GetFrameLatencyWaitableObject();
  }
  // Keeps DXGI from switching to full screen on Alt+Enter. A composition swap chain is not tied to
  // a window, so this concerns window mode only.
  if (!usesComposition_) (void)factory->MakeWindowAssociation(window, DXGI_MWA_NO_ALT_ENTER);
  // These references last as long as the chain: resize changes just the transform and leaves the
  // buffers at their creation size. Resizing the buffers themselves would require releasing these
  // first.
  for (UINT i = 0; i < 2; ++i) {
    throwIfFailed(swapChain_->GetBuffer(i, IID_PPV_ARGS(backBuffers_[i].ReleaseAndGetAddressOf())), "Backbuffer");
  }
}

bool Presenter::sizeChanged(std::uint32_t outputWidth, std::uint32_t outputHeight) const {
  if (!usesComposition_ || window_ == nullptr || !swapChain_) return false;
  platform::ui::Rect client;
  // A minimised window has an empty client area. Reporting no change then keeps the last transform
  // and avoids a zero scale.
  if (!platform::ui::getClientRect(window_, &client) || client.width() <= 0 || client.height() <= 0) return false;
  return client.width() != clientSize_[0] || client.height() != clientSize_[1] ||
         static_cast<std::int32_t>(outputWidth) != outputSize_[0] ||
         static_cast<std::int32_t>(outputHeight) != outputSize_[1];
}

void Presenter::resize(std::uint32_t outputWidth, std::uint32_t outputHeight) {
  if (!sizeChanged(outputWidth, outputHeight)) return;
  platform::ui::Rect client;
  platform::ui::getClientRect(window_, &client);
  const std::int32_t outW = static_cast<std::int32_t>(outputWidth);
  const std::int32_t outH = static_cast<std::int32_t>(outputHeight);
  ComPtr<IDXGISwapChain2> chain2;
  if (FAILED(swapChain_->QueryInterface(IID_PPV_ARGS(chain2.GetAddressOf())))) return;
  // Must be read before the two assignments below, which make the sizes non-zero.
  const bool first = clientSize_[0] == 0 && outputSize_[0] == 0;
  clientSize_ = {client.width(), client.height()};
  outputSize_ = {outW, outH};
  float sx = 1.0f;
  float sy = 1.0f;
  if (client.width() >= 1 && client.height() >= 1 && outW >= 1 && outH >= 1) {
    // The scale stretches the output over the client area: a 1280 x 720 output in a 1920 x 1080
    // window gives 1.5 on both axes.
    sx = static_cast<float>(client.width()) / static_cast<float>(outW);
    sy = static_cast<float>(client.height()) / static_cast<float>(outH);
  }
  const DXGI_MATRIX_3X2_F matrix{sx, 0, 0, sy, 0, 0};
  if (FAILED(chain2->SetMatrixTransform(&matrix))) return;
  scale_ = {sx, sy};
  if (compositionVisual_ && compositionDevice_) {
    if (variant_ == 2) {
      // The clip leaves out one pixel on each side: an 800 x 600 client area gives 1, 1, 799, 599.
      // It depends on the window's size, so it is set and committed on each change, while the
      // interpolation mode below is set only the first time.
      const D2D_RECT_F clip{1.0f, 1.0f, static_cast<float>(client.width() - 1), static_cast<float>(client.height() - 1)};
      if (SUCCEEDED(compositionVisual_->SetClip(clip))) (void)compositionDevice_->Commit();
    } else if (first) {
      if (SUCCEEDED(compositionVisual_->SetBitmapInterpolationMode(DCOMPOSITION_BITMAP_INTERPOLATION_MODE_LINEAR))) {
        (void)compositionDevice_->Commit();
      }
    }
  }
}

// The level is the watch's attempt number, so the first attempt is the mild one and later ones go
// further. Results are ignored, because the watch judges success by the frames shown. In window
// mode only the window calls apply.
void Presenter::refreshCompositionContent(std::int32_t level) {
  if (window_ == nullptr) return;
  // No frame-generation presenter presents from a thread of its own in this version, so there is
  // nothing to wait for before the content changes.
  if (usesComposition_ && compositionVisual_ && compositionDevice_ && swapChain_) {
    // The removal needs its own commit. Without it, clearing and restoring the content would reach
    // the compositor as one batch with no visible change.
    if (level > 1 && SUCCEEDED(compositionVisual_->SetContent(nullptr))) (void)compositionDevice_->Commit();
    (void)compositionVisual_->SetContent(swapChain_.Get());
    (void)compositionDevice_->Commit();
  }
  (void)platform::ui::redrawWindow(window_, platform::ui::kRdwInvalidate | platform::ui::kRdwFrame);
  if (level > 1) {
    if (const auto root = platform::ui::getAncestor(window_, platform::ui::kGaRoot)) {
      (void)platform::ui::setWindowPos(root, 0, 0, 0, 0,
                                       platform::ui::kSwpNoSize | platform::ui::kSwpNoMove | platform::ui::kSwpNoZOrder |
                                           platform::ui::kSwpNoOwnerZOrder | platform::ui::kSwpNoActivate |
                                           platform::ui::kSwpFrameChanged);
    }
  }
}

// The answer changes with each present, so callers must not keep the pointer across one.
ID3D12Resource* Presenter::currentBackBuffer() const {
  return swapChain_ ? backBuffers_[swapChain_->GetCurrentBackBufferIndex() % 2].Get() : nullptr;
}

PresentSync Presenter::sync(bool highQualityFrame, bool vsync) const {
  PresentSync s;
  if (!highQualityFrame) {
    if (vsync) {
      s.interval = 1;
    } else if (tearingSupported_) {
      // Tearing is allowed only with interval 0, which is why it sits in the branch without vsync.
      // A high-quality frame gets interval 0 and no flags.
      s.flags = DXGI_PRESENT_ALLOW_TEARING;
    }
  }
  return s;
}

ID3D12Resource* Presenter::prepareStaging(ID3D12CommandQueue* queue, ID3D12Fence* fence) {
  if (!swapChain_ || !backBuffers_[0] || !queue) return nullptr;
  ComPtr<ID3D12Device> owner;
  throwIfFailed(queue->GetDevice(IID_PPV_ARGS(owner.GetAddressOf())), "Present staging texture");
  // First use.
  if (!staging_[0]) {
    // The textures take the back buffer's own description, so size and format match for the copy
    // in recordCopyAndPresent.
    const D3D12_RESOURCE_DESC desc = backBuffers_[0]->GetDesc();
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    for (ComPtr<ID3D12Resource>& texture : staging_) {
      throwIfFailed(owner->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON,
                                                   nullptr, IID_PPV_ARGS(texture.ReleaseAndGetAddressOf())),
                    "Present staging texture");
      gpu::setObjectName(texture.Get(), "present staging");
    }
    for (ComPtr<ID3D12CommandAllocator>& allocator : allocators_) {
      throwIfFailed(owner->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                  IID_PPV_ARGS(allocator.ReleaseAndGetAddressOf())),
                    "Present allocator");
    }
    throwIfFailed(owner->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocators_[0].Get(), nullptr,
                                           IID_PPV_ARGS(list_.ReleaseAndGetAddressOf())),
                  "Present list");
    // A new list starts out open, and Reset requires a closed one.
    throwIfFailed(list_->Close(), "Present list close");
    if (!fenceEvent_) fenceEvent_ = platform::createEvent(false);
  }
  // The slot's last present must be done before its texture is written again.
  const std::uint32_t s = slot_;
  // Zero means the slot has not been presented yet. With plain presents, slot 0 gets value 1 and
  // slot 1 gets value 2, so the third present waits only for value 1 and one frame can still be in
  // flight.
  if (slotFenceValues_[s] > 0 && fence->GetCompletedValue() < slotFenceValues_[s]) {
    throwIfFailed(fence->SetEventOnCompletion(slotFenceValues_[s], fenceEvent_), "Present fence event");
    platform::waitForEvent(fenceEvent_, 5000);
  }
  staged_ = staging_[s].Get();
  return staged_;
}

// prepareStaging must come first: this uses the current slot's allocator, the list and the fence
// event it makes, and relies on its wait before resetting the allocator.
void Presenter::uploadHostImage(const char* what, ID3D12CommandQueue* queue, ID3D12Fence* fence,
                                ID3D12Resource* staging, const std::uint8_t* pixels, std::uint32_t width,
                                std::uint32_t height) {
  ComPtr<ID3D12Device> owner;
  throwIfFailed(queue->GetDevice(IID_PPV_ARGS(owner.GetAddressOf())), what);
  const D3D12_RESOURCE_DESC desc = staging->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT64 total = 0;
  owner->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  // The buffer is replaced only when too small, so it ends up at the largest size needed. Reusing
  // it relies on the wait at the end of the previous upload.
  if (!upload_ || upload_->GetDesc().Width < total) {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_UPLOAD);
    const D3D12_RESOURCE_DESC bufferDesc = d3d12::bufferDesc(total);
    throwIfFailed(owner->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &bufferDesc,
                                                 D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                 IID_PPV_ARGS(upload_.ReleaseAndGetAddressOf())),
                  what);
  }
  void* mapped = nullptr;
  throwIfFailed(upload_->Map(0, nullptr, &mapped), what);
  // The copy is cut to the smaller of image and texture, but the source still steps by its full
  // width: a 1300 wide image into a 1280 wide texture copies 5120 bytes a row and advances 5200.
  const std::uint32_t w = std::min<std::uint32_t>(width, static_cast<std::uint32_t>(desc.Width));
  const std::uint32_t h = std::min<std::uint32_t>(height, desc.Height);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows are copied one by one because D3D12 aligns the row pitch to 256 bytes: a 100 pixel row
    // has 400 bytes but takes 512 in the buffer.
    std::memcpy(static_cast<std::uint8_t*>(mapped) + footprint.Offset + std::size_t{y} * footprint.Footprint.RowPitch,
                pixels + std::size_t{y} * width * 4, std::size_t{w} * 4);
  }
  upload_->Unmap(0, nullptr);
  // The upload runs on the present queue ahead of the present's own list.
  const std::uint32_t s = slot_;
  throwIfFailed(allocators_[s]->Reset(), "Present allocator reset");
  throwIfFailed(list_->Reset(allocators_[s].Get(), nullptr), "Present list reset");
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition = {staging, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COMMON,
                        D3D12_RESOURCE_STATE_COPY_DEST};
  list_->ResourceBarrier(1, &barrier);
  d3d12::copyFootprintsToTexture(list_.Get(), staging, upload_.Get(), &footprint, 1);
  // Swapping the two states turns the same barrier around, returning the texture to COMMON, the
  // state a PresentRecording expects of its image.
  std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
  list_->ResourceBarrier(1, &barrier);
  throwIfFailed(list_->Close(), "Present list close");
  ID3D12CommandList* lists[] = {list_.Get()};
  queue->ExecuteCommandLists(1, lists);
  // The allocator is reset again by the present: wait for this list first.
  markQueue(queue, fence);
  if (fence->GetCompletedValue() < fenceValue_) {
    throwIfFailed(fence->SetEventOnCompletion(fenceValue_, fenceEvent_), "Present fence event");
    platform::waitForEvent(fenceEvent_, 5000);
  }
}

void Presenter::present(const char* what, ID3D12CommandQueue* queue, ID3D12Fence* fence, PresentSync sync) {
  if (!staged_) {
    // Nothing staged: the back buffer as it is.
    throwIfFailed(swapChain_->Present(sync.interval, sync.flags), what);
  } else {
    // The staged image into the current back buffer, then the present.
    ID3D12Resource* source = staged_;
    // Cleared before any step that can throw, so a failed present does not show the same image
    // again on the next call.
    staged_ = nullptr;
    const std::uint32_t s = slot_;
    slot_ = 1 - slot_;
    ID3D12Resource* const backBuffers[] = {backBuffers_[0].Get(), backBuffers_[1].Get()};
    PresentRecording recording{queue, swapChain_.Get(), backBuffers, allocators_[s].Get(), list_.Get(), fence,
                               throwIfFailed, "Present allocator reset", "Present list reset", "Present list close",
                               what, "Present signal"};
    // fenceValue_ is raised only after the recording succeeds. If a step throws, it still names
    // the last value signalled, and waitForPresents does not wait for one that never comes.
    recordCopyAndPresent(recording, source, sync, fenceValue_ + 1);
    slotFenceValues_[s] = ++fenceValue_;
  }
  ++presents_;
  latencyWaitDone_ = false;
  if (statsOn_) logStats();
}

void Presenter::waitForPresents(ID3D12Fence* fence) {
  // Without a fence event prepareStaging has not run yet, and there is nothing this wait could
  // use. A timeout is not reported to the caller.
  if (!fence || !fenceEvent_ || fence->GetCompletedValue() >= fenceValue_) return;
  if (SUCCEEDED(fence->SetEventOnCompletion(fenceValue_, fenceEvent_))) platform::waitForEvent(fenceEvent_, 2000);
}

// Draws from the same counter as present, so the values on the fence keep rising and
// waitForPresents covers both kinds of signal.
void Presenter::markQueue(ID3D12CommandQueue* queue, ID3D12Fence* fence) {
  throwIfFailed(queue->Signal(fence, ++fenceValue_), "Present signal");
}

bool Presenter::alphaCheckDue() {
  if (alphaCheckPeriod_ <= 0) return false;
  ++alphaCheckCounter_;
  // With a period of 3 the 3rd, 6th and 9th calls return true. Calls made while the check is off
  // are not counted.
  return alphaCheckCounter_ % static_cast<std::uint32_t>(alphaCheckPeriod_) == 0;
}

void Presenter::checkPose(const char* what, std::uint64_t current, std::uint64_t cameraChangeCount,
                          double cameraChangeTimeMs, bool highQualityFrame) {
  PresentPose pose{current, current, 1.0f};
  if (pendingBlend_.pending) pose = {pendingBlend_.from, pendingBlend_.to, pendingBlend_.t};
  // Cleared before the early return below, so a blend belongs to one present even when the check
  // is off or the frame is a high-quality one.
  pendingBlend_.pending = false;
  if (poseCheckMode_ < 0) {
    const std::string value = platform::environmentString("HALVANE_PRESENT_POSE_CHECK", 8);
    // Only a value starting with '0' turns the check off; unset or any other text leaves it on.
    // The variable is read once, on the first call.
    poseCheckMode_ = !value.empty() && value[0] == '0' ? 0 : 1;
    if (poseCheckMode_ == 0) platform::writeLogLine("PRESENT POSE CHECK off");
  }
  if (poseCheckMode_ == 0 || highQualityFrame) return;
  if (!log_) log_ = std::make_shared<PresentLog>();
  const double now = presenter::steadyMs();
  std::string message;
  if (log_->record(now, what, pose, cameraChangeCount, cameraChangeTimeMs, message, 4)) {
    if (!message.empty()) platform::writeLogLine(message);
    // The whole log is written for the first report only; later reports add just their own
    // message.
    if (!logDumped_) {
      logDumped_ = true;
      presenter::writeLogLines(log_->dump(now));
    }
  }
  const double run = log_->staleRun > 0 ? now - log_->runStartMs : 0.0;
  // A stale run of 250 ms or more marks the stall report as taken, which watch then passes on to
  // the sample.
  if (run >= 250.0) captureStallReport();
}

void Presenter::logStats() {
  const std::int64_t q = presenter::counterNow();
  UINT newest = 0;
  // Remembers when each present was made, in a ring of 128 slots: present 130 lands in slot 2. The
  // count is stored too, so an overwritten slot can be recognised.
  if (SUCCEEDED(swapChain_->GetLastPresentCount(&newest))) statSlots_[newest % 128] = {newest, q};
  DXGI_FRAME_STATISTICS statistics{};
  if (SUCCEEDED(swapChain_->GetFrameStatistics(&statistics)) && statistics.PresentCount > 0) {
    const StatSlot& slot = statSlots_[statistics.PresentCount % 128];
    // The counts differ when the slot holds another present, and such a sample is dropped, as is
    // one whose display time lies before the present.
    if (slot.count == statistics.PresentCount && statistics.SyncQPCTime >= slot.counter) {
      ++latencySamples_;
      // Ticks to milliseconds: 166667 ticks add about 16.67 ms.
      latencySumMs_ += static_cast<double>(statistics.SyncQPCTime - slot.counter) * 1000.0 / presenter::kCounterFrequency;
    }
  }
  if (statsWindowStart_ == 0) statsWindowStart_ = q;
  if (++presentsInWindow_ < 60) return;
  const double seconds = static_cast<double>(q - statsWindowStart_) / presenter::kCounterFrequency;
  // 60 presents in 0.5 seconds give 120. The latency below is written as -1 when no sample matched
  // in this window.
  const double fps = seconds > 0.0 ? 60.0 / seconds : 0.0;
  const double latency = latencySamples_ > 0 ? latencySumMs_ / latencySamples_ : -1.0;
  platform::writeLogLine(std::string("PRESENT STATS mode=") + (usesComposition_ ? "composition" : "window") +
                         " presents=60 fps=" + platform::formatGeneral(fps) +
                         " latency_ms=" + platform::formatGeneral(latency) +
                         " latency_samples=" + platform::formatUInt(latencySamples_));
  statsWindowStart_ = q;
  latencySamples_ = 0;
  presentsInWindow_ = 0;
  latencySumMs_ = 0.0;
}

// A watch not made yet counts as on; otherwise tickWatch would return early and never reach the
// code that makes it and reads its settings.
bool Presenter::watchOn() const { return !watch_ || watch_->mode != 0; }

void Presenter::tickWatch(bool frameGenerationPresenting) {
  if (!watchOn() || !swapChain_) return;
  UINT newest = 0;
  DXGI_FRAME_STATISTICS statistics{};
  const bool newestOk = SUCCEEDED(swapChain_->GetLastPresentCount(&newest));
  const bool shownOk = SUCCEEDED(swapChain_->GetFrameStatistics(&statistics));
  // A shown count of 0 is passed as invalid, since no frame has been reported on screen yet.
  watch(newest, statistics.PresentCount, newestOk && shownOk && statistics.PresentCount != 0, frameGenerationPresenting);
}

void Presenter::watch(std::uint32_t newest, std::uint32_t shown, bool valid, bool frameGenerationPresenting) {
  if (!watch_) {
    watch_ = std::make_shared<PresentWatch>();
    for (const std::string& line : watch_->readSettings()) platform::writeLogLine(line);
  }
  PresentWatch& watch = *watch_;
  if (watch.mode == 0 || window_ == nullptr) return;
  const double now = presenter::steadyMs();
  const auto window = static_cast<platform::ui::WindowHandle>(window_);
  // Minimising acts on the top-level window, so that state is asked of the root, while visibility
  // is asked of the viewport window itself.
  platform::ui::WindowHandle root = platform::ui::getAncestor(window, platform::ui::kGaRoot);
  if (!root) root = window;
  const bool visible = platform::ui::isWindowVisible(window) && !platform::ui::isIconic(root);
  PresentWatch::RefreshQuery query;
  if (const presenter::CompositionTimingQuery timing = presenter::compositionTimingQuery()) {
    query = [timing]() -> std::optional<std::uint64_t> {
      presenter::CompositionTimingInfo info{};
      info.cbSize = sizeof(info);
      if (timing(nullptr, &info) < 0) return std::nullopt;
      // The refresh count follows the size word, the refresh rate and period, and the compose rate
      // and blank time (packed, 36 bytes in).
      std::uint64_t refreshCount = 0;
      // The array starts after the 4-byte size word, so offset 32 here is byte 36 of the struct.
      // That is not a multiple of 8, hence the memcpy in place of a direct read.
      std::memcpy(&refreshCount, info.rest + 32, sizeof(refreshCount));
      return refreshCount;
    };
  }
  const bool refreshing = watch.displayRefreshing(now, query);
  const PresentWatch::Step step = watch.sample(now, visible, refreshing, newest, shown, valid, usesComposition_,
                                               frameGenerationPresenting, stallReportTaken_);
  for (const std::string& line : step.lines) platform::writeLogLine(line);
  if (step.recoverAttempt > 0) {
    // An exception from a recovery attempt is logged and goes no further, so the caller's frame
    // carries on.
    try {
      refreshCompositionContent(step.recoverAttempt);
    } catch (const std::exception& e) {
      platform::writeLogLine(std::string("PRESENT RECOVER failed: ") + e.what());
    }
  }
  if (step.dumpPresentLog) {
    presenter::writeLogLines(log_ ? log_->dump(now) : std::string());
    captureStallReport();
  }
}

bool Presenter::takeLatencyWait() {
  // While suppressed, the done flag is left alone, so a wait that was due is still due once the
  // suppression ends.
  if (!frameLatencyHandle_ || latencyWaitDone_ || latencyWaitSuppressed_) return false;
  latencyWaitDone_ = true;
  return true;
}

// Setting the handles to null makes a second call, such as the destructor's, do nothing. It does
// not wait for the GPU, and waitForPresents returns at once without the event, so any wait has to
// come before this.
void Presenter::close() {
  if (frameLatencyHandle_) platform::closeEvent(frameLatencyHandle_);
  frameLatencyHandle_ = nullptr;
  if (fenceEvent_) platform::closeEvent(fenceEvent_);
  fenceEvent_ = nullptr;
}
