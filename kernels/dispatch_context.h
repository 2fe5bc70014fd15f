#pragma once

// What a kernel sees while its groups run: registers in HLSL terms ("t33", "u0 space 3", "b0", the root
// constant "b2") resolved through the bound root signature, the root arguments and the descriptor
// tables, as the GPU resolves them, into typed views. Every access is checked: one outside its view is
// a fault of the dispatch (the device is removed when it ends), never a read of other memory. Reads of
// a null view give zeros and writes to it are dropped, as on the GPU.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kernels/kernel_registry.h"
#include "kernels/registers.h"
#include "platform/d3d12/dispatch_state.h"

namespace kernels {

// "t33", "u0 space 3"
std::string registerName(Reg r);

// Bytes of memory a register names, after every check of the view against its resource.
struct ViewBytes {
  unsigned char* data = nullptr;
  std::uint64_t bytes = 0;
  bool null = false;      // a null view: reads give zeros, writes are dropped
  bool unbound = false;   // nothing usable is bound: every access is a fault
};

template <typename T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Buffer() = default;
  Buffer(const platform::cpu_device::DispatchState* state, Reg reg, ViewBytes view)
      : state_(state), reg_(reg), data_(view.data), count_(view.bytes / sizeof(T)), null_(view.null),
        unbound_(view.unbound) {}

  std::uint64_t size() const { return count_; }
  bool null() const { return null_; }
  bool usable() const { return !null_ && !unbound_ && state_; }

  T load(std::uint64_t i) const {
    T value{};
    if (i < count_ && data_) {
      std::memcpy(&value, data_ + i * sizeof(T), sizeof(T));
    } else if (!null_) {
      outside(i, 1);
    }
    return value;
  }
  void store(std::uint64_t i, const T& value) const {
    if (i < count_ && data_) {
      std::memcpy(data_ + i * sizeof(T), &value, sizeof(T));
    } else if (!null_) {
      outside(i, 1);
    }
  }
  // A hint that element i will be read soon: it is brought towards the caches (nothing happens
  // outside the view).
  void prefetch(std::uint64_t i) const {
    if (i < count_ && data_) __builtin_prefetch(data_ + i * sizeof(T));
  }
  // The whole view in place (empty for a null or unbound view): for loops that check each index
  // against its size themselves, with the view's pointer and size in registers.
  std::span<T> whole() const { return data_ ? std::span<T>{reinterpret_cast<T*>(data_), count_} : std::span<T>{}; }
  // Elements [first, first + n) in place, after one check; empty (and a fault) when they leave the view.
  std::span<T> span(std::uint64_t first, std::uint64_t n) const {
    if (data_ && first <= count_ && n <= count_ - first) return {reinterpret_cast<T*>(data_ + first * sizeof(T)), n};
    if (!null_) outside(first, n);
    return {};
  }

 private:
  void outside(std::uint64_t first, std::uint64_t n) const;

  const platform::cpu_device::DispatchState* state_ = nullptr;
  Reg reg_;
  unsigned char* data_ = nullptr;
  std::uint64_t count_ = 0;
  bool null_ = false;
  bool unbound_ = true;
};

void reportOutside(const platform::cpu_device::DispatchState* state, Reg reg, std::uint64_t first, std::uint64_t n,
                   std::uint64_t count);

template <typename T>
void Buffer<T>::outside(std::uint64_t first, std::uint64_t n) const {
  reportOutside(state_, reg_, first, n, count_);
}

// The 32-bit words of a raw unordered-access buffer, read and changed atomically: what groups running
// at once may add into, merge or claim. Each operation returns the word as it was before. Words are
// indexed like Buffer<std::uint32_t>; an index outside the view is a fault (the operation gives 0 and
// changes nothing), and on a null view operations give 0 and change nothing. Sums wrap as unsigned
// integers, so a total does not depend on the order the groups run in (accumulate in fixed point).
class AtomicWords {
 public:
  AtomicWords() = default;
  AtomicWords(const platform::cpu_device::DispatchState* state, Reg reg, ViewBytes view)
      : state_(state), reg_(reg), data_(view.data), count_(view.bytes / 4), null_(view.null) {}

  std::uint64_t size() const { return count_; }
  bool null() const { return null_; }
  bool usable() const { return data_ != nullptr; }

  std::uint32_t load(std::uint64_t i) const {
    return word(i) ? ref(i).load(std::memory_order_acquire) : 0;
  }
  std::uint32_t add(std::uint64_t i, std::uint32_t value) const {
    return word(i) ? ref(i).fetch_add(value, std::memory_order_acq_rel) : 0;
  }
  std::uint32_t bitOr(std::uint64_t i, std::uint32_t value) const {
    return word(i) ? ref(i).fetch_or(value, std::memory_order_acq_rel) : 0;
  }
  // Minimum and maximum compare as unsigned or as signed words, after the type of the value.
  std::uint32_t min(std::uint64_t i, std::uint32_t value) const { return merge(i, value, [](auto a, auto b) { return b < a; }); }
  std::int32_t min(std::uint64_t i, std::int32_t value) const { return merge(i, value, [](auto a, auto b) { return b < a; }); }
  std::uint32_t max(std::uint64_t i, std::uint32_t value) const { return merge(i, value, [](auto a, auto b) { return a < b; }); }
  std::int32_t max(std::uint64_t i, std::int32_t value) const { return merge(i, value, [](auto a, auto b) { return a < b; }); }
  // Writes value when the word equals expected; the word as it was either way.
  std::uint32_t compareExchange(std::uint64_t i, std::uint32_t expected, std::uint32_t value) const {
    if (!word(i)) return 0;
    ref(i).compare_exchange_strong(expected, value, std::memory_order_acq_rel, std::memory_order_acquire);
    return expected;
  }

 private:
  std::atomic_ref<std::uint32_t> ref(std::uint64_t i) const {
    return std::atomic_ref<std::uint32_t>(reinterpret_cast<std::uint32_t*>(data_)[i]);
  }
  bool word(std::uint64_t i) const {
    if (i < count_ && data_) return true;
    if (!null_) reportOutside(state_, reg_, i, 1, count_);
    return false;
  }
  // Replaces the word by value while better(word, value) holds.
  template <typename V, typename Better>
  V merge(std::uint64_t i, V value, Better better) const {
    if (!word(i)) return 0;
    const std::atomic_ref<std::uint32_t> w = ref(i);
    std::uint32_t old = w.load(std::memory_order_relaxed);
    while (better(static_cast<V>(old), value) &&
           !w.compare_exchange_weak(old, static_cast<std::uint32_t>(value), std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    return static_cast<V>(old);
  }

  const platform::cpu_device::DispatchState* state_ = nullptr;
  Reg reg_;
  unsigned char* data_ = nullptr;
  std::uint64_t count_ = 0;
  bool null_ = false;
};

// One 2-D subresource of a texture view.
class Texture2D {
 public:
  Texture2D() = default;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  DXGI_FORMAT format() const { return format_; }
  std::uint32_t texelBytes() const { return texelBytes_; }
  bool null() const { return null_; }
  bool usable() const { return data_ != nullptr || tiles_ != nullptr; }
  // The texels in place, row y at texels() + y x rowPitch(); null for an unusable view or a reserved
  // texture (whose rows are not in one place).
  unsigned char* texels() const { return data_; }
  std::uint32_t rowPitch() const { return rowPitch_; }

  template <typename T>
  T load(std::uint32_t x, std::uint32_t y) const {
    T value{};
    if (unsigned char* p = at(x, y, sizeof(T))) std::memcpy(&value, p, sizeof(T));
    return value;
  }
  template <typename T>
  void store(std::uint32_t x, std::uint32_t y, const T& value) const {
    if (unsigned char* p = at(x, y, sizeof(T), true)) std::memcpy(p, &value, sizeof(T));
  }
  // n texels of row y from x on, stored after one check (nothing, and a fault unless the view is
  // null, when they leave the view).
  template <typename T>
  void storeRow(std::uint32_t x, std::uint32_t y, const T* values, std::uint32_t n) const {
    if (n == 0 || x + std::uint64_t{n} > width_) {
      if (n > 0) at(x + n - 1, y, sizeof(T));
      return;
    }
    if (tiles_) {
      for (std::uint32_t i = 0; i < n; ++i) store(x + i, y, values[i]);
      return;
    }
    if (unsigned char* p = at(x, y, sizeof(T))) std::memcpy(p, values, sizeof(T) * n);
  }
  // Row y in place, width() texels of T, after one check: empty (and a fault unless the view is null)
  // outside the view, for a texel type of another size, or on a reserved texture (whose rows are not
  // in one place).
  template <typename T>
  std::span<T> row(std::uint32_t y) const {
    if (data_ && y < height_ && sizeof(T) == texelBytes_) {
      return {reinterpret_cast<T*>(data_ + std::uint64_t{y} * rowPitch_), width_};
    }
    if (tiles_) {
      rowsNotInPlace();
    } else {
      at(0, y, sizeof(T));
    }
    return {};
  }

 private:
  friend class DispatchContext;
  // The texel's memory, or null (and a fault unless the view is null) outside the view or for a texel
  // type of another size. A write to an unmapped tile of a reserved texture gets null (dropped).
  // The texel's bytes: in place for a plain texture (inline, the common case), else through atOther.
  unsigned char* at(std::uint32_t x, std::uint32_t y, std::size_t bytes, bool write = false) const {
    if (data_ && x < width_ && y < height_ && bytes == texelBytes_) {
      return data_ + std::uint64_t{y} * rowPitch_ + std::uint64_t{x} * texelBytes_;
    }
    return atOther(x, y, bytes, write);
  }
  // A reserved texture's texel, or the fault of a read outside the view or of another texel size.
  unsigned char* atOther(std::uint32_t x, std::uint32_t y, std::size_t bytes, bool write) const;
  void rowsNotInPlace() const;

  const platform::cpu_device::DispatchState* state_ = nullptr;
  Reg reg_;
  unsigned char* data_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0, rowPitch_ = 0, texelBytes_ = 0;
  DXGI_FORMAT format_ = DXGI_FORMAT_UNKNOWN;
  bool null_ = false;
  // A reserved texture: its texels through the tile table (data_ is null).
  const platform::cpu_device::TileTable* tiles_ = nullptr;
  platform::cpu_device::TiledLevel tiledLevel_;
};

// How a sampler reads a 3-D texture: the filter (linear or nearest) and the address mode of each axis,
// from a static sampler of the root signature.
struct Sampler3D {
  bool linear = true;
  std::array<D3D12_TEXTURE_ADDRESS_MODE, 3> address{D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_WRAP,
                                                    D3D12_TEXTURE_ADDRESS_MODE_WRAP};
  // The sampler of the description; linear with wrap on every axis when there is none.
  static Sampler3D of(const D3D12_STATIC_SAMPLER_DESC* desc);
};

// The most detailed mip of a 3-D texture view (Texture3D shader-resource or unordered-access view):
// texels by x, y and depth slice z, and filtered reads of UNORM (8 and 16 bit) and float (16 and 32
// bit) texels through a Sampler3D, channels missing from the format reading 0 (alpha 1).
class Texture3D {
 public:
  Texture3D() = default;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t depth() const { return depth_; }
  DXGI_FORMAT format() const { return format_; }
  bool null() const { return null_; }
  bool usable() const { return data_ != nullptr; }

  template <typename T>
  T load(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
    T value{};
    if (unsigned char* p = at(x, y, z, sizeof(T))) std::memcpy(&value, p, sizeof(T));
    return value;
  }
  template <typename T>
  void store(std::uint32_t x, std::uint32_t y, std::uint32_t z, const T& value) const {
    if (unsigned char* p = at(x, y, z, sizeof(T))) std::memcpy(p, &value, sizeof(T));
  }
  // n texels of row y of slice z from x on, stored after one check (nothing, and a fault unless the
  // view is null, when they leave the view).
  template <typename T>
  void storeRow(std::uint32_t x, std::uint32_t y, std::uint32_t z, const T* values, std::uint32_t n) const {
    if (n == 0 || x + std::uint64_t{n} > width_) {
      if (n > 0) at(x + n - 1, y, z, sizeof(T));
      return;
    }
    if (unsigned char* p = at(x, y, z, sizeof(T))) std::memcpy(p, values, sizeof(T) * n);
  }
  // The texels of row y of slice z, one after another along x, for a reader that walks a row;
  // null outside the view or on an unusable one.
  const unsigned char* row(std::uint32_t y, std::uint32_t z) const {
    return data_ && y < height_ && z < depth_ ? data_ + std::uint64_t{z} * slicePitch_ + std::uint64_t{y} * rowPitch_ : nullptr;
  }
  // The bytes from a row to the next and from a slice to the next.
  std::uint64_t rowPitch() const { return rowPitch_; }
  std::uint64_t slicePitch() const { return slicePitch_; }
  // The texel's channels as floats.
  std::array<float, 4> fetch(std::uint32_t x, std::uint32_t y, std::uint32_t z) const;
  // A read at normalised coordinates (texel centres at (i + 0.5) / size), as the sampler filters and
  // addresses; zeros (alpha 0) on an unusable view.
  std::array<float, 4> sample(const Sampler3D& sampler, float u, float v, float w) const;

 private:
  friend class DispatchContext;
  unsigned char* at(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::size_t bytes) const;
  std::array<float, 4> sampleWrapped(float u, float v, float w) const;

  const platform::cpu_device::DispatchState* state_ = nullptr;
  Reg reg_;
  unsigned char* data_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0, depth_ = 0, texelBytes_ = 0;
  std::uint64_t rowPitch_ = 0, slicePitch_ = 0;
  DXGI_FORMAT format_ = DXGI_FORMAT_UNKNOWN;
  bool null_ = false;
};

// A whole texture-array view (every mip and slice it covers), for samplers that read texels and
// blocks in place. Subresource memory comes from the resource's own footprints, so every texel or
// block address the view gives lies inside the resource.
class TextureArrayView {
 public:
  bool usable() const { return base_ != nullptr || tiles_ != nullptr; }
  std::uint32_t slices() const { return slices_; }
  std::uint32_t mips() const { return mipCount_; }
  DXGI_FORMAT format() const { return format_; }
  // Size in texels of a mip of the view (at least 1).
  std::uint32_t width(std::uint32_t mip) const { return std::max<std::uint32_t>(1, width_ >> (mostDetailed_ + mip)); }
  std::uint32_t height(std::uint32_t mip) const { return std::max<std::uint32_t>(1, height_ >> (mostDetailed_ + mip)); }
  // The first byte of a mip of a slice (rows of texels, or rows of 4 x 4 blocks), its row pitch;
  // null outside the view and for a reserved resource (see tiledLevel).
  const unsigned char* level(std::uint32_t mip, std::uint32_t slice, std::uint32_t& rowPitch) const {
    if (!base_ || mip >= mipCount_ || slice >= slices_) return nullptr;
    const std::uint64_t index = std::uint64_t{mostDetailed_} + mip + (std::uint64_t{firstSlice_} + slice) * resourceMips_;
    if (index >= subresources_) return nullptr;
    rowPitch = footprints_[index].Footprint.RowPitch;
    return base_ + footprints_[index].Offset;
  }
  // A reserved resource: its tile table, and where a mip of a slice lies in it (null outside the view).
  // Its texels or blocks are reached one lookup each with platform::cpu_device::elementAt.
  const platform::cpu_device::TileTable* tiles() const { return tiles_; }
  const platform::cpu_device::TiledLevel* tiledLevel(std::uint32_t mip, std::uint32_t slice) const {
    if (!tiles_ || mip >= mipCount_ || slice >= slices_) return nullptr;
    const std::uint64_t index = std::uint64_t{mostDetailed_} + mip + (std::uint64_t{firstSlice_} + slice) * resourceMips_;
    return index < tiles_->subresources ? &tiles_->levels[index] : nullptr;
  }

 private:
  friend class DispatchContext;
  const platform::cpu_device::TileTable* tiles_ = nullptr;
  const unsigned char* base_ = nullptr;
  const D3D12_PLACED_SUBRESOURCE_FOOTPRINT* footprints_ = nullptr;
  std::uint32_t subresources_ = 0, resourceMips_ = 1, mostDetailed_ = 0, mipCount_ = 0, firstSlice_ = 0, slices_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
  DXGI_FORMAT format_ = DXGI_FORMAT_UNKNOWN;
};

class DispatchContext {
 public:
  DispatchContext(const platform::cpu_device::DispatchState& state, const KernelInfo& kernel)
      : state_(&state), kernel_(&kernel) {}

  // A structured, typed or raw buffer (root descriptor or table descriptor), seen as elements of T.
  template <typename T>
  Buffer<T> buffer(Reg r) const {
    return Buffer<T>(state_, r, bufferBytes(r));
  }
  // The words of a raw unordered-access buffer (a raw buffer view in a table, or a root UAV), for
  // atomic operations; unusable, after a fault, for any other view or one not aligned to 4 bytes.
  AtomicWords atomics(Reg r) const { return AtomicWords(state_, r, rawUavBytes(r)); }
  // A 2-D texture (or one slice of an array) at a mip level of the view.
  Texture2D texture(Reg r, std::uint32_t mip = 0, std::uint32_t slice = 0) const;
  // A 3-D texture view (shader-resource or unordered-access) at its most detailed mip; a fault and an
  // unusable view for any other view.
  Texture3D texture3D(Reg r) const;
  // The whole texture (array) view of a shader-resource register; unusable (no fault) when the
  // register is not in the root signature, not bound, or holds a null view.
  TextureArrayView textureArray(Reg r) const;
  // The root signature's static sampler of register s<index> (space 0), or null.
  const D3D12_STATIC_SAMPLER_DESC* staticSampler(std::uint32_t index) const;
  // The first sizeof(T) bytes of a constant buffer (root CBV, table CBV or root constants); zeros and
  // a fault when the buffer is shorter.
  template <typename T>
  T constants(Reg r) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    const ViewBytes v = constantBytes(r);
    if (v.data && v.bytes >= sizeof(T)) {
      std::memcpy(&value, v.data, sizeof(T));
    } else if (!v.null) {
      reportOutside(state_, r, 0, sizeof(T), v.bytes);
    }
    return value;
  }
  // One 32-bit root constant.
  std::uint32_t rootConstant(Reg r, std::uint32_t index = 0) const;
  // A root constant that a dispatch may leave unset: the fallback then, and no fault.
  std::uint32_t rootConstantIfSet(Reg r, std::uint32_t index, std::uint32_t fallback) const;
  // The GPU address of an acceleration structure view (root SRV or table SRV), 0 for a null view.
  D3D12_GPU_VIRTUAL_ADDRESS accelerationStructure(Reg r) const;
  // True when the root signature binds the register and something usable is bound to it.
  bool bound(Reg r) const;

  bool variant(std::string_view word) const { return state_->variant(word); }
  std::array<std::uint32_t, 3> groupCount() const { return state_->groupCount(); }
  const std::array<std::uint32_t, 3>& threads() const { return kernel_->threads; }
  void fault(const std::string& what) const { state_->fault(what); }
  bool faulted() const { return state_->faulted(); }
  const platform::cpu_device::DispatchState& state() const { return *state_; }

  // Where the root signature binds a register: a root parameter, and for tables the descriptor slot.
  struct Binding {
    enum class Kind { none, rootDescriptor, rootConstants, descriptor } kind = Kind::none;
    std::uint32_t parameter = 0;
    const platform::cpu_device::Descriptor* descriptor = nullptr;  // null outside the bound heap
  };
  Binding resolve(Reg r) const;

  // What a kernel works out once per dispatch from its bindings and constants (views, camera,
  // tone map), shared read-only by its groups: T(context) is made by the first group that asks and
  // lives until the dispatch ends. A dispatch holds one such value.
  template <typename T>
  const T& shared() const {
    std::call_once(sharedOnce_, [this] { shared_ = std::make_shared<T>(*this); });
    return *static_cast<const T*>(shared_.get());
  }

 private:
  ViewBytes bufferBytes(Reg r) const;
  ViewBytes notInRootSignature(Reg r) const;
  ViewBytes rawUavBytes(Reg r) const;
  ViewBytes constantBytes(Reg r) const;
  // The table descriptor of a texture register (of the register's kind); null after a fault.
  const platform::cpu_device::Descriptor* textureDescriptor(Reg r) const;

  const platform::cpu_device::DispatchState* state_;
  const KernelInfo* kernel_;
  mutable std::once_flag sharedOnce_;
  mutable std::shared_ptr<const void> shared_;
};

}  // namespace kernels
