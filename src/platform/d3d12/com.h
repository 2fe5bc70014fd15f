#pragma once

// The component-object basics the graphics interfaces are built on: result codes with their real
// values, interface ids, IUnknown with reference counting, an owning pointer, and the wait handles
// (events) that fences signal. Declared here in our own words; small on purpose, since every GPU
// file includes it.

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

// --- Result codes --------------------------------------------------------------------------------

using HRESULT = std::int32_t;
using BOOL = int;
using UINT = std::uint32_t;
using UINT64 = std::uint64_t;
using SIZE_T = std::size_t;

#if !defined(TRUE) && !defined(FALSE)  // some C libraries define these as macros of the same values
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
#endif

constexpr HRESULT makeResult(std::uint32_t code) { return static_cast<HRESULT>(code); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = makeResult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = makeResult(0x80004002u);
inline constexpr HRESULT E_POINTER = makeResult(0x80004003u);
inline constexpr HRESULT E_FAIL = makeResult(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = makeResult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = makeResult(0x80070057u);
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = makeResult(0x887A0001u);
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = makeResult(0x887A0002u);
inline constexpr HRESULT DXGI_ERROR_MORE_DATA = makeResult(0x887A0003u);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = makeResult(0x887A0004u);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = makeResult(0x887A0005u);
inline constexpr HRESULT DXGI_ERROR_DEVICE_HUNG = makeResult(0x887A0006u);
inline constexpr HRESULT DXGI_ERROR_DEVICE_RESET = makeResult(0x887A0007u);
inline constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = makeResult(0x887A000Au);
inline constexpr HRESULT DXGI_ERROR_DRIVER_INTERNAL_ERROR = makeResult(0x887A0020u);
inline constexpr HRESULT DXGI_ERROR_NOT_CURRENTLY_AVAILABLE = makeResult(0x887A0022u);
inline constexpr HRESULT D3D12_ERROR_ADAPTER_NOT_FOUND = makeResult(0x887E0001u);
inline constexpr HRESULT D3D12_ERROR_DRIVER_VERSION_MISMATCH = makeResult(0x887E0002u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// --- Interface ids -------------------------------------------------------------------------------

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;
using REFGUID = const GUID&;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

// Every interface declares `static constexpr GUID iid`; iidOf<T>() names it.
template <typename T>
constexpr const IID& iidOf() {
  return T::iid;
}

// The (interface id, out pointer) pair of the creation and query calls.
#define IID_PPV_ARGS(pp) iidOf<std::remove_reference_t<decltype(**(pp))>>(), reinterpret_cast<void**>(pp)

// --- IUnknown ------------------------------------------------------------------------------------

struct IUnknown {
  static constexpr GUID iid{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

inline constexpr const IID& IID_IUnknown = IUnknown::iid;

// Owning interface pointer: one reference while it holds an object.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(const ComPtr& o) {
    ComPtr(o).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    ComPtr(std::move(o)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(T* p) {
    ComPtr(p).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases what it holds and returns the slot for an out parameter.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &p_;
  }
  T** GetAddressOf() { return &p_; }
  // Gives up ownership without releasing.
  T* Detach() { return std::exchange(p_, nullptr); }
  // Takes ownership of a reference the caller already holds.
  void Attach(T* p) {
    Reset();
    p_ = p;
  }
  std::uint32_t Reset() {
    T* old = std::exchange(p_, nullptr);
    return old ? old->Release() : 0;
  }
  void Swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

  template <typename U>
  HRESULT As(ComPtr<U>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iidOf<U>(), reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
  }

 private:
  T* p_ = nullptr;
};

// --- Wait handles --------------------------------------------------------------------------------

// An event object: auto-reset or manual-reset, signalled by fences or by setEvent.
struct HalvaneWaitObject;
using HANDLE = HalvaneWaitObject*;

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;

namespace platform {

// A new unsignalled event; never null (throws std::bad_alloc when memory runs out).
HANDLE createEvent(bool manualReset, bool initiallySignalled = false);
void setEvent(HANDLE event);
void resetEvent(HANDLE event);
// Waits until the event is signalled or timeoutMs passed: WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED
// (a null handle). An auto-reset event is reset by the wait that sees it signalled. Time passes on the
// replaceable clock: while a test clock is installed a wait that would time out moves that clock on by
// the timeout instead of sleeping it.
std::uint32_t waitForEvent(HANDLE event, std::uint32_t timeoutMs);
void closeEvent(HANDLE event);

}  // namespace platform
