#pragma once

// The frame-generation presenter: a thread of its own (above normal) with its own command allocators,
// list, fence and events that copies each image of a job (the generated images, then the rendered one)
// into the swap chain's current back buffer and presents it, spaced evenly over the measured interval
// between rendered frames with a waitable timer; a newer job makes it skip the generated images it has
// not shown yet. Each present is the renderer presenter's one recording (Presenter::recordCopyAndPresent
// in renderer/presenter.h) made with this thread's own allocator, list and fence. Failures on the
// thread end it with an error text; the UI thread notices at its next frame. Direct3D failures throw
// "%s failed (0x%08x)" with the step.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/dxgi.h"
#include "platform/d3d12/waitable_timer.h"

// The performance counter in milliseconds: the clock of the jobs.
double perfCounterMs();

// HALVANE_FRAME_GENERATION_SUPPORT: -1 unset; a value of up to 7 characters as a decimal integer from its
// leading digits (none: 0); a longer value 0.
std::int32_t frameGenerationSupportFromText(const std::optional<std::string>& value);
// The supported multiplier from that value and the runtime: with NGX ready, 0 without frame generation,
// else its most generated frames (clamped to 1..3) plus 1; without NGX, 0 when Ray Reconstruction is
// unavailable, else -1 (not known yet). The value lowers it or settles the unknown, never raises it.
std::int32_t supportedFrameGenerationMultiplier(std::int32_t variable, bool ngxReady, bool fgAvailable,
                                                std::int32_t fgMaxMultiplier, std::int32_t rrAvailability);

struct FrameGenerationJob {
  std::array<ID3D12Resource*, 4> images{};  // in presentation order: generated images, then the rendered one
  std::int32_t count = 0;                   // 1..4
  std::int32_t slot = 0;                    // ring slot of the presented-image textures, 0..2
  double submittedAt = 0.0;                 // ms of perfCounterMs
  double interval = 0.0;                    // ms the images are spread over; 0: one after the other
  std::uint32_t syncInterval = 0;
  std::uint32_t presentFlags = 0;
};

// What the frame hands to the frame-generation step.
struct FrameGenerationFrame {
  const float* viewToClip = nullptr;   // 16 floats, the frame's projection
  const float* worldToClip = nullptr;  // 16 floats, the frame's view-projection
  float cameraPosition[3]{}, cameraForward[3]{}, cameraRight[3]{}, cameraUp[3]{};  // world space, Z up
  float tanHalfFov = 0.0f;
  float aspectRatio = 0.0f;  // output width / output height
  std::uint32_t renderWidth = 0, renderHeight = 0;  // size of the DLSS Ray Reconstruction inputs
  float jitterX = 0.0f, jitterY = 0.0f;             // the frame's sub-pixel jitter, negated
  bool outlineMask = false;                         // the present copy's mask flag
};

// The presenter's last present statistics.
struct FrameGenerationPresentSample {
  std::uint32_t newest = 0;  // GetLastPresentCount
  std::uint32_t shown = 0;   // the frame statistics' PresentCount
  bool valid = false;
  std::uint64_t sequence = 0;  // +1 per present
};

class FrameGenerationPresenter {
 public:
  // Creates the allocators, list, fence, events and timer, then starts the thread; throws on failure.
  FrameGenerationPresenter(ID3D12Device* device, ID3D12CommandQueue* presentQueue, IDXGISwapChain3* swapChain,
                           ID3D12Resource* backBuffer0, ID3D12Resource* backBuffer1, HANDLE frameLatencyWaitable);
  ~FrameGenerationPresenter();
  FrameGenerationPresenter(const FrameGenerationPresenter&) = delete;
  FrameGenerationPresenter& operator=(const FrameGenerationPresenter&) = delete;

  // Hands a job over (UI thread); a job still pending is replaced and never shown.
  void submit(const FrameGenerationJob& job);
  // Blocks until no job is pending and no slot is busy, or the presenter failed or stopped.
  void waitIdle();
  // Blocks until the slot (modulo 3) is not busy, or the presenter failed or stopped.
  void waitSlotFree(std::int32_t slot);
  std::string errorText() const;
  FrameGenerationPresentSample presentSample() const;
  // Stops the thread (a job being presented is finished without waiting) and frees everything.
  void stop();

 private:
  void run();
  void paceAndPresent(const FrameGenerationJob& job);
  void presentImage(ID3D12Resource* image, std::uint32_t syncInterval, std::uint32_t flags);
  void waitFence(std::uint64_t value);
  bool healthyLocked() const { return running_ && error_.empty(); }

  ComPtr<ID3D12Device> device_;
  ComPtr<ID3D12CommandQueue> queue_;
  ComPtr<IDXGISwapChain3> swapChain_;
  std::array<ComPtr<ID3D12Resource>, 2> backBuffers_;
  HANDLE frameLatency_ = nullptr;
  std::array<ComPtr<ID3D12CommandAllocator>, 3> allocators_;
  std::array<std::uint64_t, 3> allocatorFenceValues_{};
  ComPtr<ID3D12GraphicsCommandList> list_;
  ComPtr<ID3D12Fence> fence_;
  std::uint64_t fenceValue_ = 0;
  std::int32_t nextAllocator_ = 0;
  HANDLE fenceEvent_ = nullptr;
  HANDLE wakeEvent_ = nullptr;
  platform::TimerHandle timer_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  FrameGenerationJob pending_;
  bool hasPending_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::array<bool, 3> busy_{};
  std::string error_;
  FrameGenerationPresentSample sample_;
  std::thread thread_;
  bool stopped_ = false;
};
