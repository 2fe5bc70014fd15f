#pragma once

// The renderer's presenter: the swap chain of the viewport window with its two back buffers and, in
// composition mode, the composition tree and its transform; the present of a finished frame through
// the two staging textures (or the host image of a renderer without an output texture) on the present
// queue, with its allocators, list, event and fence values; the present switches; the pose check with
// the present log, the alpha check's counter, the present statistics and the present watch; and the
// frame pacing (the swap chain's frame-latency handle and whether the loop has waited on it since the
// last present). The Renderer holds one and none of these fields; its named operations (createSwapChain,
// presentFrame, presentThroughStaging, watchPresent, ...) bring the renderer's side (the present queue
// and fence, the output size, the frame request, the host image) and call these members.
//
// Threads: the UI (render) thread calls every member. The one thing another thread uses is the
// recording (recordCopyAndPresent, a static member): the frame-generation presenter's thread calls it
// with its own allocators, list and fence, so it shares no state of this class; the swap chain it
// presents to is handed over (and taken back) by FrameGeneration, never presented to from both sides
// at once.
//
// Guarantees: without a swap chain nothing is presented and the size, refresh and watch operations do
// nothing; a staging texture is written only after the present that read it last is done; a staged
// image is presented once; each present counts once and re-arms the latency wait; the handles (the
// fence event and the frame-latency handle) are closed once, by close() or the destructor.

#include <array>
#include <cstdint>
#include <memory>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/dcomp.h"
#include "platform/d3d12/dxgi.h"
#include "renderer/present_log.h"

struct PresentWatch;

// The sync interval and present flags of a present.
struct PresentSync {
  std::uint32_t interval = 0;
  std::uint32_t flags = 0;
};

// One recording of a present: the image (in COMMON) copied into the swap chain's current back buffer
// on the queue, then the present and the fence signal. The steps name what failed in the check's
// error; the check throws.
struct PresentRecording {
  ID3D12CommandQueue* queue = nullptr;
  IDXGISwapChain3* swapChain = nullptr;
  ID3D12Resource* const* backBuffers = nullptr;  // two
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ID3D12Fence* fence = nullptr;
  void (*check)(HRESULT hr, const char* step) = nullptr;
  const char* allocatorReset = "";
  const char* listReset = "";
  const char* listClose = "";
  const char* present = "";
  const char* signal = "";
};

class Presenter {
 public:
  Presenter() = default;
  ~Presenter() { close(); }
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  // Records, runs and presents one image (see PresentRecording) and signals fenceValue; any thread
  // with its own allocator, list and fence.
  static void recordCopyAndPresent(const PresentRecording& r, ID3D12Resource* image, PresentSync sync,
                                   std::uint64_t fenceValue);

  // --- The swap chain (once, when there is a window) ---
  // The swap chain for the window on the queue at the output size and, in composition mode, its
  // composition tree; reads the present switches. Throws the failing step's error.
  void createSwapChain(void* window, ID3D12CommandQueue* queue, std::uint32_t outputWidth, std::uint32_t outputHeight);
  // Whether resize would change the transform: the window's client size or the output size differs
  // from the one last applied (composition mode only).
  bool sizeChanged(std::uint32_t outputWidth, std::uint32_t outputHeight) const;
  // Applies the window's client size to the composition transform (composition mode only).
  void resize(std::uint32_t outputWidth, std::uint32_t outputHeight);
  // Puts the swap chain back as the visual's content (level above 1: after taking it off and with a
  // frame change of the top-level window) and repaints the window.
  void refreshCompositionContent(std::int32_t level);

  IDXGISwapChain3* swapChain() const { return swapChain_.Get(); }
  ID3D12Resource* backBuffer(std::uint32_t i) const { return backBuffers_[i % 2].Get(); }
  ID3D12Resource* currentBackBuffer() const;
  void* window() const { return window_; }
  bool composed() const { return usesComposition_; }
  IDCompositionDevice* compositionDevice() const { return compositionDevice_.Get(); }
  IDCompositionTarget* compositionTarget() const { return compositionTarget_.Get(); }
  IDCompositionVisual* compositionVisual() const { return compositionVisual_.Get(); }
  bool tearingSupported() const { return tearingSupported_; }
  std::int32_t variant() const { return variant_; }  // 0 ignore, 1 opacity, 2 clip, 3 premul
  const std::array<float, 2>& scale() const { return scale_; }
  bool statsOn() const { return statsOn_; }
  std::int32_t alphaCheckPeriod() const { return alphaCheckPeriod_; }
  // The interval and flags of a present under the frame's quality and vsync choice.
  PresentSync sync(bool highQualityFrame, bool vsync) const;

  // --- The present ---
  // The staging texture of the next present (made on first use with the allocators, list and event);
  // waits until the present that read it last is done. Null without a swap chain or queue.
  ID3D12Resource* prepareStaging(ID3D12CommandQueue* queue, ID3D12Fence* fence);
  bool hasStaged() const { return staged_ != nullptr; }
  void stage(ID3D12Resource* source) { staged_ = source; }
  // Uploads the host image (BGRA8 rows of width x 4 bytes) into the staging texture on the queue and
  // waits for it.
  void uploadHostImage(const char* what, ID3D12CommandQueue* queue, ID3D12Fence* fence, ID3D12Resource* staging,
                       const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height);
  // The staged image into the current back buffer and the present (nothing staged: the back buffer
  // as it is); counts the present, re-arms the latency wait and runs the statistics.
  void present(const char* what, ID3D12CommandQueue* queue, ID3D12Fence* fence, PresentSync sync);
  // Waits (at most 2000 ms) until the presents made so far are done; never throws.
  void waitForPresents(ID3D12Fence* fence);
  // Signals the fence on the queue at a new value that waitForPresents then waits for.
  void markQueue(ID3D12CommandQueue* queue, ID3D12Fence* fence);
  std::uint64_t presents() const { return presents_; }
  ID3D12Resource* staging(std::uint32_t i) const { return staging_[i % 2].Get(); }

  // --- Diagnostics ---
  // Counts a present for the alpha check: true on every N-th (the check is on).
  bool alphaCheckDue();
  // The cross-fade the next present shows (otherwise it shows the current content).
  void setPendingBlend(std::uint64_t from, std::uint64_t to, float t) { pendingBlend_ = {from, to, t, true}; }
  // The pose check of a present that shows `current` unless a blend is pending.
  void checkPose(const char* what, std::uint64_t current, std::uint64_t cameraChangeCount, double cameraChangeTimeMs,
                 bool highQualityFrame);
  void captureStallReport() { stallReportTaken_ = true; }
  bool stallReportTaken() const { return stallReportTaken_; }
  void logStats();
  // Whether the present watch is on (or not read yet).
  bool watchOn() const;
  // Feeds the present watch with the swap chain's counts.
  void tickWatch(bool frameGenerationPresenting);
  // The present watch: stall and recovery lines, recovery attempts (see present_watch.h). The window
  // watched is the swap chain's.
  void watch(std::uint32_t newest, std::uint32_t shown, bool valid, bool frameGenerationPresenting);

  // --- Frame pacing ---
  HANDLE frameLatencyHandle() const { return frameLatencyHandle_; }
  // The loop's wait before a frame: true (and marked done) when one is due since the last present.
  bool takeLatencyWait();
  // A present was made (or presenting changed hands): the next frame waits again.
  void rearmLatencyWait() { latencyWaitDone_ = false; }
  void suppressLatencyWait(bool suppressed) { latencyWaitSuppressed_ = suppressed; }

  // Closes the handles (the renderer's end); idempotent.
  void close();

 private:
  struct PendingBlend {
    std::uint64_t from = 0, to = 0;
    float t = 1.0f;
    bool pending = false;
  };
  struct StatSlot {
    std::uint32_t count = 0;
    std::int64_t counter = 0;
  };

  ComPtr<IDXGISwapChain3> swapChain_;
  ComPtr<ID3D12Resource> backBuffers_[2];
  void* window_ = nullptr;
  bool usesComposition_ = false;
  bool tearingSupported_ = false;
  ComPtr<IDCompositionDevice> compositionDevice_;
  ComPtr<IDCompositionTarget> compositionTarget_;
  ComPtr<IDCompositionVisual> compositionVisual_;
  std::int32_t variant_ = 3;
  std::array<std::int32_t, 2> clientSize_{};
  std::array<float, 2> scale_{1.0f, 1.0f};
  std::array<std::int32_t, 2> outputSize_{};
  bool statsOn_ = false;
  std::int32_t alphaCheckPeriod_ = 0;

  // The staged present: the pending source, the two staging textures, two allocator slots and their
  // fence values.
  std::array<ComPtr<ID3D12Resource>, 2> staging_;
  ID3D12Resource* staged_ = nullptr;
  ComPtr<ID3D12GraphicsCommandList> list_;
  std::array<ComPtr<ID3D12CommandAllocator>, 2> allocators_;
  std::array<std::uint64_t, 2> slotFenceValues_{};
  std::uint32_t slot_ = 0;
  ComPtr<ID3D12Resource> upload_;  // the host image of a renderer without an output texture
  std::uint64_t fenceValue_ = 0;
  HANDLE fenceEvent_ = nullptr;
  std::uint64_t presents_ = 0;

  PendingBlend pendingBlend_;
  std::int32_t poseCheckMode_ = -1;  // -1 not read yet, 0 off, 1 on
  std::shared_ptr<PresentLog> log_;  // made on first use
  bool logDumped_ = false;
  bool stallReportTaken_ = false;
  std::uint32_t alphaCheckCounter_ = 0;
  std::array<StatSlot, 128> statSlots_{};
  double latencySumMs_ = 0.0;
  std::uint32_t latencySamples_ = 0;
  std::uint32_t presentsInWindow_ = 0;
  std::int64_t statsWindowStart_ = 0;
  std::shared_ptr<PresentWatch> watch_;  // made on first use

  HANDLE frameLatencyHandle_ = nullptr;
  bool latencyWaitDone_ = false;
  bool latencyWaitSuppressed_ = false;
};
