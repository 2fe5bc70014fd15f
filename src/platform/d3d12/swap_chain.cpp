// Swap chains of the CPU device. Back buffers are textures in host memory. A present is queued on the
// presenting command queue behind the work already submitted there; when it runs, the image goes to
// the sink of the window that shows the chain (its own window, or the window whose committed
// composition tree holds it as content), the frame statistics move on and the frame-latency object is
// signalled.
//
// A present that a window shows returns once its image is with the window's sink. On the system this
// stands in for, the compositor puts a presented image on screen on its own; here the window paints it
// on the UI thread, which presents and then at once reads its messages. Had the present returned while
// its image was still on its way, the request to paint it would come after those messages were read,
// and the picture would reach the screen only after the next frame, a whole frame late.

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/clock.h"
#include "platform/d3d12/cpu_device.h"
#include "platform/d3d12/event_internal.h"
#include "platform/d3d12/presentation_internal.h"
#include "platform/ui_window_calls.h"

namespace platform::cpu_device {

namespace {
namespace swap_chain_local {

bool presentableFormat(DXGI_FORMAT f) {
  return f == DXGI_FORMAT_R8G8B8A8_UNORM || f == DXGI_FORMAT_B8G8R8A8_UNORM || f == DXGI_FORMAT_R16G16B16A16_FLOAT ||
         f == DXGI_FORMAT_R10G10B10A2_UNORM;
}

bool flipModel(DXGI_SWAP_EFFECT e) {
  return e == DXGI_SWAP_EFFECT_FLIP_DISCARD || e == DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
}

// b after a: points go through a first.
D2D_MATRIX_3X2_F compose(const D2D_MATRIX_3X2_F& a, const D2D_MATRIX_3X2_F& b) {
  return {a._11 * b._11 + a._12 * b._21,
          a._11 * b._12 + a._12 * b._22,
          a._21 * b._11 + a._22 * b._21,
          a._21 * b._12 + a._22 * b._22,
          a._31 * b._11 + a._32 * b._21 + b._31,
          a._31 * b._12 + a._32 * b._22 + b._32};
}

std::int64_t performanceCounterNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow().time_since_epoch()).count() / 100;
}

class CpuSwapChain final
    : public ComObject<IDXGISwapChain3, IDXGIObject, IDXGISwapChain, IDXGISwapChain1, IDXGISwapChain2, IDXGISwapChain3> {
 public:
  CpuSwapChain(CpuCommandQueue* queue, HWND window, const DXGI_SWAP_CHAIN_DESC1& desc)
      : queue_(queue), window_(window), desc_(desc) {
    queue_->AddRef();
    latencyEvent_ = platform::createEvent(false, true);
  }
  ~CpuSwapChain() override {
    buffers_.clear();
    platform::closeEvent(latencyEvent_);
    queue_->Release();
  }

  HRESULT makeBuffers() {
    std::vector<ComPtr<ID3D12Resource>> made;
    const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN, D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
    D3D12_RESOURCE_DESC rd{};
    rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    rd.Width = desc_.Width;
    rd.Height = desc_.Height;
    rd.DepthOrArraySize = 1;
    rd.MipLevels = 1;
    rd.Format = desc_.Format;
    rd.SampleDesc = {1, 0};
    rd.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    for (UINT i = 0; i < desc_.BufferCount; ++i) {
      ComPtr<ID3D12Resource> r;
      const HRESULT hr = queue_->device()->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &rd,
                                                                   D3D12_RESOURCE_STATE_PRESENT, nullptr,
                                                                   IID_PPV_ARGS(r.GetAddressOf()));
      if (FAILED(hr)) return hr;
      made.push_back(r);
    }
    buffers_ = std::move(made);
    current_ = 0;
    return S_OK;
  }

  HRESULT SetPrivateData(REFGUID name, UINT dataSize, const void* data) override { return private_.set(name, dataSize, data); }
  HRESULT GetPrivateData(REFGUID name, UINT* dataSize, void* data) override { return private_.get(name, dataSize, data); }

  HRESULT Present(UINT syncInterval, UINT flags) override {
    CpuDevice* device = queue_->device();
    if (device->removed()) return device->GetDeviceRemovedReason();
    if (syncInterval > 4) return DXGI_ERROR_INVALID_CALL;
    if ((flags & DXGI_PRESENT_ALLOW_TEARING) &&
        (syncInterval != 0 || !(desc_.Flags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING) || !window_)) {
      return DXGI_ERROR_INVALID_CALL;
    }
    if (flags & DXGI_PRESENT_TEST) return S_OK;

    const bool shownInWindow = reachesWindowSink();
    UINT count = 0;
    {
      std::lock_guard lock(mutex_);
      count = ++presentCount_;
      ComPtr<ID3D12Resource> buffer = buffers_[current_];
      current_ = (current_ + 1) % static_cast<UINT>(buffers_.size());
      if (pendingMatrix_) {
        matrix_ = *pendingMatrix_;
        pendingMatrix_.reset();
      }
      const D2D_MATRIX_3X2_F chainMatrix{matrix_._11, matrix_._12, matrix_._21, matrix_._22, matrix_._31, matrix_._32};

      auto* list = new CpuCommandList(device, queue_->GetDesc().Type);
      CpuResource* image = cpuObject<CpuResource>(buffer.Get());
      list->record(
          [this, image, count, syncInterval, flags, chainMatrix](ExecutionContext&) {
            show(*image, count, syncInterval, flags, chainMatrix);
          },
          {static_cast<IUnknown*>(this), buffer.Get()});
      list->Close();
      ID3D12CommandList* lists[] = {list};
      queue_->ExecuteCommandLists(1, lists);
      list->Release();
    }
    if (shownInWindow) {
      // Bounded: a queue held up behind work that waits for this thread must not stop it for good.
      std::unique_lock shownLock(shownMutex_);
      shownChanged_.wait_for(shownLock, kShowWait, [&] { return shownCount_ >= count || device->removed(); });
    }
    return S_OK;
  }

  HRESULT GetBuffer(UINT index, REFIID riid, void** surface) override {
    if (!surface) return E_POINTER;
    *surface = nullptr;
    std::lock_guard lock(mutex_);
    if (index >= buffers_.size()) return DXGI_ERROR_INVALID_CALL;
    return buffers_[index]->QueryInterface(riid, surface);
  }

  HRESULT ResizeBuffers(UINT bufferCount, UINT width, UINT height, DXGI_FORMAT format, UINT flags) override {
    std::lock_guard lock(mutex_);
    // Every reference to a back buffer, the application's and queued presents', must be gone.
    for (auto& b : buffers_) {
      b->AddRef();
      if (b->Release() > 1) return DXGI_ERROR_INVALID_CALL;
    }
    DXGI_SWAP_CHAIN_DESC1 next = desc_;
    if (bufferCount != 0) next.BufferCount = bufferCount;
    if (format != DXGI_FORMAT_UNKNOWN) next.Format = format;
    next.Flags = flags;
    if ((width == 0 || height == 0) && window_) {
      platform::ui::Rect r;
      platform::ui::getClientRect(window_, &r);
      if (width == 0) width = static_cast<UINT>(std::max(r.right - r.left, 1));
      if (height == 0) height = static_cast<UINT>(std::max(r.bottom - r.top, 1));
    }
    next.Width = width;
    next.Height = height;
    if (next.BufferCount < 2 || next.BufferCount > 16 || !presentableFormat(next.Format) || next.Width == 0 ||
        next.Height == 0) {
      return DXGI_ERROR_INVALID_CALL;
    }
    const DXGI_SWAP_CHAIN_DESC1 before = desc_;
    desc_ = next;
    const HRESULT hr = makeBuffers();
    if (FAILED(hr)) desc_ = before;
    return hr;
  }

  HRESULT GetFrameStatistics(DXGI_FRAME_STATISTICS* statistics) override {
    if (!statistics) return E_INVALIDARG;
    std::lock_guard lock(statsMutex_);
    if (stats_.PresentCount == 0) return DXGI_ERROR_FRAME_STATISTICS_DISJOINT;
    *statistics = stats_;
    return S_OK;
  }

  HRESULT GetLastPresentCount(UINT* presentCount) override {
    if (!presentCount) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    *presentCount = presentCount_;
    return S_OK;
  }

  HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) override {
    if (!desc) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    *desc = desc_;
    return S_OK;
  }

  HRESULT GetHwnd(HWND* window) override {
    if (!window) return E_INVALIDARG;
    *window = window_;
    return window_ ? S_OK : DXGI_ERROR_INVALID_CALL;
  }

  HRESULT SetMaximumFrameLatency(UINT maxLatency) override {
    if (!(desc_.Flags & DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT) || maxLatency == 0 || maxLatency > 16) {
      return DXGI_ERROR_INVALID_CALL;
    }
    maxLatency_ = maxLatency;
    return S_OK;
  }
  HRESULT GetMaximumFrameLatency(UINT* maxLatency) override {
    if (!maxLatency) return E_INVALIDARG;
    *maxLatency = maxLatency_;
    return S_OK;
  }
  // The caller owns the handle it gets (and closes it).
  HANDLE GetFrameLatencyWaitableObject() override {
    if (!(desc_.Flags & DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT)) return nullptr;
    retainEvent(latencyEvent_);
    return latencyEvent_;
  }

  HRESULT SetMatrixTransform(const DXGI_MATRIX_3X2_F* matrix) override {
    if (!matrix || window_) return DXGI_ERROR_INVALID_CALL;
    // Scale and translation only, with a positive scale.
    if (matrix->_12 != 0.0f || matrix->_21 != 0.0f || !(matrix->_11 > 0.0f) || !(matrix->_22 > 0.0f)) {
      return E_INVALIDARG;
    }
    std::lock_guard lock(mutex_);
    pendingMatrix_ = *matrix;
    return S_OK;
  }
  HRESULT GetMatrixTransform(DXGI_MATRIX_3X2_F* matrix) override {
    if (!matrix || window_) return DXGI_ERROR_INVALID_CALL;
    std::lock_guard lock(mutex_);
    *matrix = pendingMatrix_ ? *pendingMatrix_ : matrix_;
    return S_OK;
  }

  UINT GetCurrentBackBufferIndex() override {
    std::lock_guard lock(mutex_);
    return current_;
  }

 private:
  // On the queue's thread, when the present's turn has come.
  void show(CpuResource& image, UINT count, UINT syncInterval, UINT flags, const D2D_MATRIX_3X2_F& chainMatrix) {
    PresentedFrame f;
    const D3D12_RESOURCE_DESC d = image.GetDesc();
    const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& fp = image.layout().footprints[0];
    f.pixels = image.memory() + fp.Offset;
    f.width = static_cast<std::uint32_t>(d.Width);
    f.height = d.Height;
    f.rowPitch = fp.Footprint.RowPitch;
    f.format = d.Format;
    f.alphaMode = desc_.AlphaMode;
    f.presentCount = count;
    f.syncInterval = syncInterval;
    f.flags = flags;
    HWND window = window_;
    if (!window_) {
      CompositionPlacement p;
      if (committedPlacement(static_cast<const IUnknown*>(static_cast<const IDXGISwapChain3*>(this)), p)) {
        window = p.window;
        f.composed = true;
        f.transform = compose(chainMatrix, p.transform);
        f.clipped = p.clipped;
        f.clip = p.clip;
        f.opacity = p.opacity;
        f.interpolation = p.interpolation;
      }
    }
    if (window) {
      if (PresentSink sink = sinkOf(window)) sink(f);
    }
    {
      std::lock_guard lock(statsMutex_);
      stats_.PresentCount = count;
      ++stats_.PresentRefreshCount;
      stats_.SyncRefreshCount = stats_.PresentRefreshCount;
      stats_.SyncQPCTime = performanceCounterNow();
    }
    platform::setEvent(latencyEvent_);
    {
      std::lock_guard lock(shownMutex_);
      shownCount_ = std::max(shownCount_, count);
    }
    shownChanged_.notify_all();
  }

  // Whether a present now would go to a window's sink: the chain's own window, or the window whose
  // committed composition holds the chain.
  bool reachesWindowSink() {
    if (window_) return static_cast<bool>(sinkOf(window_));
    CompositionPlacement p;
    return committedPlacement(static_cast<const IUnknown*>(static_cast<const IDXGISwapChain3*>(this)), p) && p.window &&
           static_cast<bool>(sinkOf(p.window));
  }

  static constexpr std::chrono::milliseconds kShowWait{500};

  CpuCommandQueue* queue_;
  HWND window_;  // null for a composition chain
  DXGI_SWAP_CHAIN_DESC1 desc_;
  PrivateData private_;
  std::mutex mutex_;
  std::vector<ComPtr<ID3D12Resource>> buffers_;
  UINT current_ = 0;
  UINT presentCount_ = 0;
  UINT maxLatency_ = 3;
  DXGI_MATRIX_3X2_F matrix_{1, 0, 0, 1, 0, 0};
  std::optional<DXGI_MATRIX_3X2_F> pendingMatrix_;
  HANDLE latencyEvent_ = nullptr;
  std::mutex shownMutex_;
  std::condition_variable shownChanged_;
  UINT shownCount_ = 0;  // the count of the last present handed on
  std::mutex statsMutex_;
  DXGI_FRAME_STATISTICS stats_{};
};

}  // namespace swap_chain_local
}  // namespace

HRESULT createSwapChain(IUnknown* queue, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain1** chain) {
  if (!chain) return E_POINTER;
  *chain = nullptr;
  CpuCommandQueue* q = queue ? dynamic_cast<CpuCommandQueue*>(queue) : nullptr;
  if (!q || !desc) return DXGI_ERROR_INVALID_CALL;
  DXGI_SWAP_CHAIN_DESC1 d = *desc;
  if (window) {
    platform::ui::Rect r;
    if (!platform::ui::getClientRect(window, &r)) return DXGI_ERROR_INVALID_CALL;
    if (d.Width == 0) d.Width = static_cast<UINT>(std::max(r.right - r.left, 1));
    if (d.Height == 0) d.Height = static_cast<UINT>(std::max(r.bottom - r.top, 1));
  }
  if (!swap_chain_local::flipModel(d.SwapEffect) || d.BufferCount < 2 || d.BufferCount > 16 || d.SampleDesc.Count != 1 ||
      !swap_chain_local::presentableFormat(d.Format) || d.Width == 0 || d.Height == 0 || d.Stereo) {
    return DXGI_ERROR_INVALID_CALL;
  }
  if (!window && (d.Flags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING)) return DXGI_ERROR_INVALID_CALL;
  if (q->device()->removed()) return DXGI_ERROR_DEVICE_REMOVED;
  auto* made = new swap_chain_local::CpuSwapChain(q, window, d);
  const HRESULT hr = made->makeBuffers();
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *chain = made;
  return S_OK;
}

}  // namespace platform::cpu_device
