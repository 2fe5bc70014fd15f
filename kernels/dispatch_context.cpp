/*
 * Turns a register (kind, index, space) into memory or a texture view that a kernel can read and
 * write. Each lookup starts with resolve, which finds the root parameter or table descriptor; a
 * table descriptor is then tested for its kind, its resource and the range it describes before a
 * data pointer is handed out. A failed lookup generally records a fault on the shared
 * DispatchState and returns a view without data, so the kernel runs on and reads zeros, while
 * textureArray, bound and rootConstantIfSet fail quietly. The second half computes texel addresses
 * in the resulting views and filters 3-D textures on the CPU.
 */
#include "kernels/dispatch_context.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/checked.h"
#include "platform/half_float.h"
#include "platform/text.h"

namespace kernels {

using platform::cpu_device::Descriptor;
using platform::cpu_device::DescriptorKind;
using platform::cpu_device::DispatchState;
using platform::cpu_device::ResourceMemory;
using platform::cpu_device::RootArgument;
using platform::cpu_device::RootParameter;

namespace {

// A root constant buffer view carries an address but no size, so its view is capped at the D3D12
// limit of 4096 constants of 16 bytes each.
constexpr std::uint64_t kConstantBufferLimit = 65536;

// Sampler ranges match no register kind here, so resolve steps over them.
bool rangeMatches(D3D12_DESCRIPTOR_RANGE_TYPE type, char kind) {
  return (type == D3D12_DESCRIPTOR_RANGE_TYPE_SRV && kind == 't') || (type == D3D12_DESCRIPTOR_RANGE_TYPE_UAV && kind == 'u') ||
         (type == D3D12_DESCRIPTOR_RANGE_TYPE_CBV && kind == 'b');
}

// Compares a root parameter that is not a table. A 'b' register fits both a root CBV and root
// constants; resolve tells the two apart afterwards by the parameter type.
bool rootMatches(const RootParameter& p, Reg r) {
  if (p.shaderRegister != r.index || p.space != r.space) return false;
  switch (p.type) {
    case D3D12_ROOT_PARAMETER_TYPE_SRV:
      return r.kind == 't';
    case D3D12_ROOT_PARAMETER_TYPE_UAV:
      return r.kind == 'u';
    case D3D12_ROOT_PARAMETER_TYPE_CBV:
    case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
      return r.kind == 'b';
    default:
      return false;
  }
}

// Every kind other than 't' and 'u' counts as a constant buffer, so callers must pass one of the
// three register letters.
DescriptorKind kindOf(char kind) {
  return kind == 't' ? DescriptorKind::srv : kind == 'u' ? DescriptorKind::uav : DescriptorKind::cbv;
}

// Differs from a null view only in its flag, and that decides what an access does: with null
// unset, the typed views report a fault instead of quietly giving zeros.
ViewBytes unbound() {
  ViewBytes v;
  v.unbound = true;
  return v;
}

// A root view: from its address to the end of its buffer, at most limit bytes.
ViewBytes rootViewBytes(const RootArgument& arg, std::uint64_t limit) {
  // The size is what remains after the offset, cut to the limit: 100000 bytes at offset 90000
  // leave 10000, while offset 0 under a limit of 65536 gives 65536. The subtraction is unsigned,
  // so a resolved argument must have an offset no larger than its buffer.
  if (!arg.resolved) return unbound();
  return {arg.memory.base + arg.offset, std::min(arg.memory.bytes - arg.offset, limit), false, false};
}

ViewBytes nullView() {
  ViewBytes v;
  v.null = true;
  return v;
}

// The mips and slices a shader-resource view of a 2-D texture or texture array covers; false for any
// other kind of view.
bool textureRangeOf(const D3D12_SHADER_RESOURCE_VIEW_DESC& srv, std::uint32_t& mostDetailed, std::uint32_t& mipCount,
                    std::uint32_t& firstSlice, std::uint32_t& slices) {
  // A plain 2-D view leaves firstSlice and slices untouched, so callers set them to 0 and 1
  // beforehand. The mip count is passed on raw and may still be the "all remaining mips" value,
  // which callers replace.
  if (srv.ViewDimension == D3D12_SRV_DIMENSION_TEXTURE2D) {
    mostDetailed = srv.Texture2D.MostDetailedMip;
    mipCount = srv.Texture2D.MipLevels;
    return true;
  }
  if (srv.ViewDimension == D3D12_SRV_DIMENSION_TEXTURE2DARRAY) {
    mostDetailed = srv.Texture2DArray.MostDetailedMip;
    mipCount = srv.Texture2DArray.MipLevels;
    firstSlice = srv.Texture2DArray.FirstArraySlice;
    slices = srv.Texture2DArray.ArraySize;
    return true;
  }
  return false;
}

}  // namespace

std::string registerName(Reg r) {
  std::string name(1, r.kind);
  name += platform::formatUInt(r.index);
  if (r.space != 0) name += " space " + platform::formatUInt(r.space);
  return name;
}

void reportOutside(const DispatchState* state, Reg reg, std::uint64_t first, std::uint64_t n, std::uint64_t count) {
  // A default-constructed view has no dispatch to report to, so its accesses pass without a fault.
  if (!state) return;
  state->fault("access outside the view of " + registerName(reg) + ": elements " + platform::formatUInt(first) + " + " +
               platform::formatUInt(n) + " of " + platform::formatUInt(count));
}

// Walks the root parameters in layout order and returns the first match; a Binding of kind none
// means the root signature does not name the register. It records no fault itself, which lets
// bound and rootConstantIfSet probe a register without failing the dispatch.
DispatchContext::Binding DispatchContext::resolve(Reg r) const {
  const auto& parameters = state_->layout().parameters;
  for (std::uint32_t p = 0; p < parameters.size(); ++p) {
    const RootParameter& param = parameters[p];
    if (param.type != D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
      if (!rootMatches(param, r)) continue;
      Binding found;
      found.kind = param.type == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS ? Binding::Kind::rootConstants
                                                                           : Binding::Kind::rootDescriptor;
      found.parameter = p;
      return found;
    }
    for (const auto& range : param.ranges) {
      // The test against baseRegister must come before the subtraction below, which would
      // otherwise wrap to a huge unsigned distance.
      if (!rangeMatches(range.type, r.kind) || range.space != r.space || r.index < range.baseRegister) continue;
      const std::uint64_t within = r.index - range.baseRegister;
      // A count of UINT32_MAX marks an unbounded range, which takes every register from its base
      // upwards.
      if (range.count != UINT32_MAX && within >= range.count) continue;
      Binding found;
      found.kind = Binding::Kind::descriptor;
      found.parameter = p;
      const RootArgument& arg = state_->argument(p);
      // The slot is the range's offset in the table plus the distance from its base register. For
      // a range based at t10 with offset 4, register t12 gives 4 + 2, so the address is the table
      // start plus 6 descriptor increments. If the table argument was not set, the binding keeps
      // kind descriptor with a null pointer, and descriptorOf turns that into a fault.
      if (arg.set) found.descriptor = state_->descriptor(arg.value + (range.offset + within) * platform::cpu_device::kDescriptorIncrement);
      return found;
    }
  }
  return {};
}

// The descriptor of a register of the expected kind; null (after a fault) when there is none.
static const Descriptor* descriptorOf(const DispatchState& state, const DispatchContext::Binding& bd, Reg r) {
  // A null descriptor also stands for a table argument that was not set, so both cases end in this
  // fault.
  if (!bd.descriptor) {
    state.fault("the descriptor table of " + registerName(r) + " points outside the bound descriptor heap");
    return nullptr;
  }
  // The srv, uav and cbv descriptions are read according to the kind, so it has to agree with the
  // register letter before a caller touches them.
  if (bd.descriptor->kind != kindOf(r.kind)) {
    state.fault("the descriptor of " + registerName(r) + " holds no view of its kind");
    return nullptr;
  }
  return bd.descriptor;
}

ViewBytes DispatchContext::notInRootSignature(Reg r) const {
  fault("register " + registerName(r) + " is not in the root signature");
  return unbound();
}

// Finds the bytes behind a buffer register. Root views end at their buffer's end; table views are
// computed from first element, element count and stride, then checked against the resource. A null
// view is returned before its dimension is examined, so a null texture view in a buffer register
// also reads as zeros.
ViewBytes DispatchContext::bufferBytes(Reg r) const {
  const Binding bd = resolve(r);
  switch (bd.kind) {
    case Binding::Kind::none:
      return notInRootSignature(r);
    case Binding::Kind::rootConstants:
      fault("register " + registerName(r) + " holds root constants, not a buffer");
      return unbound();
    case Binding::Kind::rootDescriptor:
      // A root view has no element count, so no limit applies beyond the end of the buffer itself.
      return rootViewBytes(state_->argument(bd.parameter), UINT64_MAX);
    case Binding::Kind::descriptor:
      break;
  }
  const Descriptor* d = descriptorOf(*state_, bd, r);
  if (!d) return unbound();
  // A table CBV gives its range as an address and a byte size rather than elements, so
  // constantBytes resolves the register again and checks it in those terms.
  if (d->kind == DescriptorKind::cbv) return constantBytes(r);
  if (!d->resource) return nullView();
  const bool srv = d->kind == DescriptorKind::srv;
  if (srv ? d->srv.ViewDimension != D3D12_SRV_DIMENSION_BUFFER : d->uav.ViewDimension != D3D12_UAV_DIMENSION_BUFFER) {
    fault("the view of " + registerName(r) + " is not a buffer view");
    return unbound();
  }
  ResourceMemory m;
  if (!state_->memoryOf(d->resource, m)) {
    fault("the view of " + registerName(r) + " names no live resource");
    return unbound();
  }
  const std::uint64_t firstElement = srv ? d->srv.Buffer.FirstElement : d->uav.Buffer.FirstElement;
  const std::uint64_t elements = srv ? d->srv.Buffer.NumElements : d->uav.Buffer.NumElements;
  const std::uint32_t structure = srv ? d->srv.Buffer.StructureByteStride : d->uav.Buffer.StructureByteStride;
  const bool raw = srv ? (d->srv.Buffer.Flags & D3D12_BUFFER_SRV_FLAG_RAW) != 0 : (d->uav.Buffer.Flags & D3D12_BUFFER_UAV_FLAG_RAW) != 0;
  // The structure stride wins, then the raw flag with its 4-byte words, then the texel size of the
  // view's format. With stride 12, first element 16 and 100 elements, the view starts at byte 192
  // and spans 1200 bytes.
  const std::uint64_t stride = structure ? structure : raw ? 4 : platform::cpu_device::texelBytes(srv ? d->srv.Format : d->uav.Format);
  std::uint64_t first = 0, bytes = 0;
  // A stride of 0 means no element size is known. The products are checked because a wrapped
  // result could pass the range test with a small, wrong offset.
  if (stride == 0 || !platform::checkedMul(firstElement, stride, first) || !platform::checkedMul(elements, stride, bytes) ||
      !platform::rangeFits(first, bytes, m.bytes)) {
    fault("the view of " + registerName(r) + " does not fit its resource");
    return unbound();
  }
  return {m.base + first, bytes, false, false};
}

// Adds the conditions that atomics need on top of bufferBytes. Only a live table UAV is tested for
// the raw flag, since a root UAV has no such flag; missing, null or mismatched descriptors fall
// through to bufferBytes, which reports or returns them in its usual way.
ViewBytes DispatchContext::rawUavBytes(Reg r) const {
  if (r.kind != 'u') {
    fault("register " + registerName(r) + " holds no unordered-access view for atomics");
    return unbound();
  }
  const Binding bd = resolve(r);
  const Descriptor* d = bd.kind == Binding::Kind::descriptor ? bd.descriptor : nullptr;
  if (d && d->kind == DescriptorKind::uav && d->resource &&
      (d->uav.ViewDimension != D3D12_UAV_DIMENSION_BUFFER || (d->uav.Buffer.Flags & D3D12_BUFFER_UAV_FLAG_RAW) == 0)) {
    fault("the view of " + registerName(r) + " is not a raw buffer view");
    return unbound();
  }
  const ViewBytes v = bufferBytes(r);
  // std::atomic_ref requires an aligned object, and a root UAV may start at an arbitrary offset in
  // its buffer. A null view has no data and skips the test.
  if (v.data && reinterpret_cast<std::uintptr_t>(v.data) % std::atomic_ref<std::uint32_t>::required_alignment != 0) {
    fault("the view of " + registerName(r) + " is not aligned to 4 bytes");
    return unbound();
  }
  return v;
}

ViewBytes DispatchContext::constantBytes(Reg r) const {
  const Binding bd = resolve(r);
  switch (bd.kind) {
    case Binding::Kind::none:
      return notInRootSignature(r);
    case Binding::Kind::rootConstants: {
      const RootArgument& arg = state_->argument(bd.parameter);
      // The cast only fits the constants into ViewBytes, whose pointer is mutable. This memory
      // must not be written: bufferBytes refuses root constants, so the bytes reach just constants
      // and rootConstant, which copy out of them.
      return {reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(arg.constants.data())),
              arg.constants.size() * sizeof(std::uint32_t), false, false};
    }
    case Binding::Kind::rootDescriptor:
      return rootViewBytes(state_->argument(bd.parameter), kConstantBufferLimit);
    case Binding::Kind::descriptor:
      break;
  }
  const Descriptor* d = descriptorOf(*state_, bd, r);
  if (!d) return unbound();
  if (!d->resource) return nullView();
  ResourceMemory m;
  // The conditions run in this order because the address difference is meaningful only once the
  // view is known to start at or after the resource. A view at 4608 in a resource at 4096 has
  // offset 512, and its whole size must fit from there.
  if (!state_->memoryOf(d->resource, m) || d->cbv.BufferLocation < m.address ||
      !platform::rangeFits(d->cbv.BufferLocation - m.address, d->cbv.SizeInBytes, m.bytes)) {
    fault("the constant buffer view of " + registerName(r) + " does not fit its resource");
    return unbound();
  }
  return {m.base + (d->cbv.BufferLocation - m.address), d->cbv.SizeInBytes, false, false};
}

// Goes through constantBytes, so it also reads 32-bit words from a root or table constant buffer.
// Outside the view the result is 0 with a fault, and on a null view 0 without one.
std::uint32_t DispatchContext::rootConstant(Reg r, std::uint32_t index) const {
  const ViewBytes v = constantBytes(r);
  if (v.data && index < v.bytes / 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, v.data + std::uint64_t{index} * 4, 4);
    return value;
  }
  if (!v.null) reportOutside(state_, r, index, 1, v.bytes / 4);
  return 0;
}

std::uint32_t DispatchContext::rootConstantIfSet(Reg r, std::uint32_t index, std::uint32_t fallback) const {
  const Binding bd = resolve(r);
  // A register that is missing or bound as a constant buffer view gives the fallback too, as does
  // an index past the stored constants.
  if (bd.kind != Binding::Kind::rootConstants) return fallback;
  const RootArgument& arg = state_->argument(bd.parameter);
  return index < arg.constants.size() ? arg.constants[index] : fallback;
}

// Answers without recording a fault. For a table descriptor it tests the kind and the presence of
// a resource, but not whether the view fits, so a later lookup of a register reported as bound can
// still fault.
bool DispatchContext::bound(Reg r) const {
  const Binding bd = resolve(r);
  switch (bd.kind) {
    case Binding::Kind::none:
      return false;
    case Binding::Kind::rootConstants:
      return true;
    case Binding::Kind::rootDescriptor:
      return state_->argument(bd.parameter).resolved;
    case Binding::Kind::descriptor:
      return bd.descriptor && bd.descriptor->kind == kindOf(r.kind) && bd.descriptor->resource;
  }
  return false;
}

D3D12_GPU_VIRTUAL_ADDRESS DispatchContext::accelerationStructure(Reg r) const {
  const Binding bd = resolve(r);
  // A root SRV hands back its argument value as it stands; the address is not compared with any
  // resource here.
  if (bd.kind == Binding::Kind::rootDescriptor && r.kind == 't') return state_->argument(bd.parameter).value;
  if (bd.kind != Binding::Kind::descriptor || r.kind != 't') {
    fault("register " + registerName(r) + " holds no acceleration structure");
    return 0;
  }
  const Descriptor* d = descriptorOf(*state_, bd, r);
  if (!d) return 0;
  // The resource pointer is not tested: D3D12 creates these views with a null resource and keeps
  // the address in the description, so a missing resource is no sign of a null view here.
  if (d->srv.ViewDimension != D3D12_SRV_DIMENSION_RAYTRACING_ACCELERATION_STRUCTURE) {
    fault("the view of " + registerName(r) + " is not an acceleration structure view");
    return 0;
  }
  return d->srv.RaytracingAccelerationStructure.Location;
}

const Descriptor* DispatchContext::textureDescriptor(Reg r) const {
  const Binding bd = resolve(r);
  // In D3D12 textures are bound only through descriptor tables, so a root view or root constants
  // at this register is a fault.
  if (bd.kind != Binding::Kind::descriptor || r.kind == 'b') {
    fault("register " + registerName(r) + " holds no texture view");
    return nullptr;
  }
  return descriptorOf(*state_, bd, r);
}

// Builds the view of one subresource. State and register are stored first, so that a view returned
// early still names its register when a kernel later touches it. The requested mip and slice count
// from the start of the view and are translated to the resource's own numbering before the checks.
Texture2D DispatchContext::texture(Reg r, std::uint32_t mip, std::uint32_t slice) const {
  Texture2D tex;
  tex.state_ = state_;
  tex.reg_ = r;
  const Descriptor* d = textureDescriptor(r);
  if (!d) return tex;
  if (!d->resource) {
    tex.null_ = true;
    return tex;
  }
  ResourceMemory m;
  if (!state_->memoryOf(d->resource, m) || m.desc.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D) {
    fault("the view of " + registerName(r) + " names no live 2-D texture");
    return tex;
  }
  const std::uint32_t mips = std::max<std::uint32_t>(1, m.desc.MipLevels);
  std::uint32_t mostDetailed = 0, mipCount = 1, firstSlice = 0, slices = 1;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  if (d->kind == DescriptorKind::srv) {
    format = d->srv.Format;
    if (!textureRangeOf(d->srv, mostDetailed, mipCount, firstSlice, slices)) {
      fault("the view of " + registerName(r) + " is not a 2-D texture view");
      return tex;
    }
    // Zero or UINT32_MAX asks for all mips from mostDetailed on: with 10 mips and a start of 3,
    // that is 7. The min keeps a start beyond the last mip from wrapping; the count becomes 0 and
    // the range test below rejects it.
    if (mipCount == UINT32_MAX || mipCount == 0) mipCount = mips - std::min(mips, mostDetailed);
  } else {
    format = d->uav.Format;
    if (d->uav.ViewDimension == D3D12_UAV_DIMENSION_TEXTURE2D) {
      mostDetailed = d->uav.Texture2D.MipSlice;
    } else if (d->uav.ViewDimension == D3D12_UAV_DIMENSION_TEXTURE2DARRAY) {
      mostDetailed = d->uav.Texture2DArray.MipSlice;
      firstSlice = d->uav.Texture2DArray.FirstArraySlice;
      slices = d->uav.Texture2DArray.ArraySize;
    } else {
      fault("the view of " + registerName(r) + " is not a 2-D texture view");
      return tex;
    }
  }
  // A view without a format takes the resource's.
  if (format == DXGI_FORMAT_UNKNOWN) format = m.desc.Format;
  // The sums are formed in 64 bits, so large view values cannot wrap back into range.
  const std::uint64_t level = std::uint64_t{mostDetailed} + mip;
  const std::uint64_t layer = std::uint64_t{firstSlice} + slice;
  // The request must lie inside the view and also inside the resource, because the view's own
  // numbers have not been checked against it yet. Subresources are numbered mip first: with 10
  // mips, level 3 of layer 2 is 3 + 2 * 10 = 23.
  if (mip >= mipCount || slice >= slices || level >= mips || layer >= m.desc.DepthOrArraySize ||
      level + layer * mips >= m.subresources) {
    fault("mip " + platform::formatUInt(mip) + " slice " + platform::formatUInt(slice) + " lies outside the view of " +
          registerName(r));
    return tex;
  }
  const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& fp = m.footprints[level + layer * mips];
  // The tile table addresses elements of 2^elementShift bytes, 4 bytes for a shift of 2. A view of
  // another element size would compute wrong places within the tiles.
  if (m.tiles && platform::cpu_device::elementBytes(format) != (1u << m.tiles->elementShift)) {
    fault("the view of " + registerName(r) + " has a format of another element size than its reserved texture");
    return tex;
  }
  // Exactly one of tiles_ and data_ is set. With data_ left null, Texture2D::at falls through to
  // atOther, which does the tile lookup.
  if (m.tiles) {
    tex.tiles_ = m.tiles;
    tex.tiledLevel_ = m.tiles->levels[level + layer * mips];
  } else {
    tex.data_ = m.base + fp.Offset;
  }
  // Sides halve per level but stop at 1: a 16 x 4 texture at level 3 is 2 x 1.
  tex.width_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, m.desc.Width >> level));
  tex.height_ = std::max<std::uint32_t>(1, m.desc.Height >> level);
  tex.rowPitch_ = fp.Footprint.RowPitch;
  tex.format_ = format;
  tex.texelBytes_ = platform::cpu_device::texelBytes(format);
  return tex;
}

// Describes the view's whole range of mips and slices instead of one subresource. Each failure
// returns an unusable view without a fault, and a range that runs past the resource is cut to it
// rather than refused, so callers must test usable and the reported counts.
TextureArrayView DispatchContext::textureArray(Reg r) const {
  TextureArrayView view;
  if (r.kind != 't') return view;
  const Binding bd = resolve(r);
  if (bd.kind != Binding::Kind::descriptor || !bd.descriptor) return view;
  const Descriptor* d = bd.descriptor;
  if (d->kind != DescriptorKind::srv || !d->resource) return view;
  ResourceMemory m;
  if (!state_->memoryOf(d->resource, m) || m.desc.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D || !m.footprints) {
    return view;
  }
  const std::uint32_t mips = std::max<std::uint32_t>(1, m.desc.MipLevels);
  std::uint32_t mostDetailed = 0, mipCount = 1, firstSlice = 0, slices = 1;
  if (!textureRangeOf(d->srv, mostDetailed, mipCount, firstSlice, slices)) return view;
  // Has to precede the subtractions below, which rely on at least one mip remaining.
  if (mostDetailed >= mips) return view;
  if (mipCount == UINT32_MAX || mipCount == 0) mipCount = mips - mostDetailed;
  mipCount = std::min(mipCount, mips - mostDetailed);
  if (firstSlice >= m.desc.DepthOrArraySize) return view;
  slices = std::min<std::uint32_t>(slices, m.desc.DepthOrArraySize - firstSlice);
  const DXGI_FORMAT format = d->srv.Format == DXGI_FORMAT_UNKNOWN ? m.desc.Format : d->srv.Format;
  // A reserved resource's tiles are read in elements of its own size.
  if (m.tiles && platform::cpu_device::elementBytes(format) != (1u << m.tiles->elementShift)) return view;
  // A null base makes level return null for a reserved resource, which leaves tiledLevel as the
  // way to its contents.
  view.base_ = m.tiles ? nullptr : m.base;
  view.tiles_ = m.tiles;
  view.footprints_ = m.footprints;
  view.subresources_ = m.subresources;
  view.resourceMips_ = mips;
  view.mostDetailed_ = mostDetailed;
  view.mipCount_ = mipCount;
  view.firstSlice_ = firstSlice;
  view.slices_ = slices;
  // These are the sizes of the resource's mip 0; the accessors shift them by mostDetailed_ plus
  // the mip asked for.
  view.width_ = static_cast<std::uint32_t>(m.desc.Width);
  view.height_ = m.desc.Height;
  view.format_ = format;
  return view;
}

Texture3D DispatchContext::texture3D(Reg r) const {
  Texture3D tex;
  tex.state_ = state_;
  tex.reg_ = r;
  const Descriptor* d = textureDescriptor(r);
  if (!d) return tex;
  if (!d->resource) {
    tex.null_ = true;
    return tex;
  }
  ResourceMemory m;
  // Reserved volumes are refused because Texture3D has no tile lookup and addresses texels by
  // fixed pitches.
  if (!state_->memoryOf(d->resource, m) || m.desc.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE3D || !m.footprints ||
      m.tiles) {
    fault("the view of " + registerName(r) + " names no live 3-D texture");
    return tex;
  }
  const std::uint32_t mips = std::max<std::uint32_t>(1, m.desc.MipLevels);
  std::uint32_t mip = 0;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  if (d->kind == DescriptorKind::srv && d->srv.ViewDimension == D3D12_SRV_DIMENSION_TEXTURE3D) {
    format = d->srv.Format;
    mip = d->srv.Texture3D.MostDetailedMip;
  } else if (d->kind == DescriptorKind::uav && d->uav.ViewDimension == D3D12_UAV_DIMENSION_TEXTURE3D) {
    format = d->uav.Format;
    mip = d->uav.Texture3D.MipSlice;
  } else {
    fault("the view of " + registerName(r) + " is not a 3-D texture view");
    return tex;
  }
  if (format == DXGI_FORMAT_UNKNOWN) format = m.desc.Format;
  // A 3-D texture has no array slices, since its DepthOrArraySize is the depth, so the mip number
  // is the subresource index.
  if (mip >= mips || mip >= m.subresources) {
    fault("mip " + platform::formatUInt(mip) + " lies outside the texture of " + registerName(r));
    return tex;
  }
  const std::uint32_t bytes = platform::cpu_device::texelBytes(format);
  // The footprint was laid out for the resource's format. A view format of equal texel size may
  // reinterpret the texels, but another size would break the x stride.
  if (bytes == 0 || bytes != platform::cpu_device::texelBytes(m.desc.Format)) {
    fault("the view of " + registerName(r) + " has a format of another texel size than its texture");
    return tex;
  }
  const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& fp = m.footprints[mip];
  tex.data_ = m.base + fp.Offset;
  tex.width_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, m.desc.Width >> mip));
  tex.height_ = std::max<std::uint32_t>(1, m.desc.Height >> mip);
  tex.depth_ = std::max<std::uint32_t>(1, std::uint32_t{m.desc.DepthOrArraySize} >> mip);
  tex.rowPitch_ = fp.Footprint.RowPitch;
  // Depth slices follow one another without a gap beyond the row pitch: 256 bytes per row and 64
  // rows put the next slice 16384 bytes on.
  tex.slicePitch_ = std::uint64_t{fp.Footprint.RowPitch} * tex.height_;
  tex.texelBytes_ = bytes;
  tex.format_ = format;
  return tex;
}

Sampler3D Sampler3D::of(const D3D12_STATIC_SAMPLER_DESC* desc) {
  Sampler3D s;
  if (!desc) return s;
  // Only the pure point filter selects nearest reading; every other filter value is read as
  // linear.
  s.linear = desc->Filter != D3D12_FILTER_MIN_MAG_MIP_POINT;
  s.address = {desc->AddressU, desc->AddressV, desc->AddressW};
  return s;
}

// The one place where load, store and fetch get a texel address, so they share its bounds and size
// checks. Null on a null view comes without a fault; elsewhere it is reported when there is a
// dispatch to report to.
unsigned char* Texture3D::at(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::size_t bytes) const {
  if (data_ && x < width_ && y < height_ && z < depth_ && bytes == texelBytes_) {
    return data_ + std::uint64_t{z} * slicePitch_ + std::uint64_t{y} * rowPitch_ + std::uint64_t{x} * texelBytes_;
  }
  if (null_ || !state_) return nullptr;
  state_->fault("access outside the view of " + registerName(reg_) + ": texel " + platform::formatUInt(x) + ", " +
                platform::formatUInt(y) + ", " + platform::formatUInt(z) + " of " + platform::formatUInt(width_) +
                " x " + platform::formatUInt(height_) + " x " + platform::formatUInt(depth_));
  return nullptr;
}

std::array<float, 4> Texture3D::fetch(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
  const unsigned char* p = at(x, y, z, texelBytes_);
  if (!p) return {};
  // Channels the format lacks keep these values, so an R16 texel reads as (r, 0, 0, 1). The early
  // return above gives alpha 0 instead, which distinguishes a failed read.
  std::array<float, 4> out{0.0f, 0.0f, 0.0f, 1.0f};
  switch (format_) {
    case DXGI_FORMAT_R8G8B8A8_UNORM:
      for (int c = 0; c < 4; ++c) out[c] = static_cast<float>(p[c]) * (1.0f / 255.0f);
      break;
    case DXGI_FORMAT_R16_UNORM: {
      std::uint16_t v = 0;
      std::memcpy(&v, p, 2);
      out[0] = static_cast<float>(v) * (1.0f / 65535.0f);
      break;
    }
    case DXGI_FORMAT_R16_FLOAT: {
      std::uint16_t v = 0;
      std::memcpy(&v, p, 2);
      out[0] = platform::halfToFloat(v);
      break;
    }
    case DXGI_FORMAT_R32_FLOAT:
      std::memcpy(out.data(), p, 4);
      break;
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
      std::memcpy(out.data(), p, 16);
      break;
    default:
      if (state_) state_->fault("3-D texture of " + registerName(reg_) + " has a format the sampler does not read");
      return {};
  }
  return out;
}

namespace {

// The texel index of a coordinate in texels under an address mode; -1 for a border texel.
std::int64_t addressed(std::int64_t i, std::uint32_t size, D3D12_TEXTURE_ADDRESS_MODE mode) {
  // Signed 64-bit arithmetic keeps 2 * n in range and lets coordinates left of the texture stay
  // negative.
  const std::int64_t n = size;
  switch (mode) {
    case D3D12_TEXTURE_ADDRESS_MODE_CLAMP:
      return std::clamp<std::int64_t>(i, 0, n - 1);
    case D3D12_TEXTURE_ADDRESS_MODE_MIRROR: {
      // The pattern repeats every 2 * n texels, with the second half reversed. For n = 4, index 4
      // maps to 8 - 1 - 4 = 3, and index -1 becomes 7 and then 0, so edge texels appear twice in a
      // row.
      std::int64_t m = i % (2 * n);
      if (m < 0) m += 2 * n;
      return m < n ? m : 2 * n - 1 - m;
    }
    case D3D12_TEXTURE_ADDRESS_MODE_BORDER:
      return i >= 0 && i < n ? i : -1;
    default: {
      // The C++ remainder takes the sign of i, so for n = 4 index -1 gives -1 and needs n added to
      // reach 3.
      std::int64_t m = i % n;
      return m < 0 ? m + n : m;
    }
  }
}

}  // namespace

// The wrapping trilinear read of a volume whose sides are powers of two, for the formats the cloud
// bake reads (RGBA8 and R16 UNORM), with one address computation per corner.
std::array<float, 4> Texture3D::sampleWrapped(float u, float v, float w) const {
  // Makes no checks of its own: sample must have established the data, the format, the
  // power-of-two sides and the coordinate range. Subtracting 0.5 puts texel centres on whole
  // numbers, so at width 8 and u = 0, x is -0.5 and texels -1 and 0 weigh one half each.
  const float x = u * static_cast<float>(width_) - 0.5f, y = v * static_cast<float>(height_) - 0.5f,
              z = w * static_cast<float>(depth_) - 0.5f;
  const float fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
  const float ax = x - fx, ay = y - fy, az = z - fz;
  const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy), iz = static_cast<std::int64_t>(fz);
  // Masking with size - 1 wraps a power-of-two side, negative indices included: -1 as an unsigned
  // number has all bits set, and & 7 leaves 7. This is also what keeps the reads below inside the
  // texture.
  const std::uint64_t xs[2] = {static_cast<std::uint64_t>(ix) & (width_ - 1), static_cast<std::uint64_t>(ix + 1) & (width_ - 1)};
  // Row and slice indices are turned into byte offsets here, so each corner costs only additions.
  const std::uint64_t ys[2] = {(static_cast<std::uint64_t>(iy) & (height_ - 1)) * rowPitch_,
                               (static_cast<std::uint64_t>(iy + 1) & (height_ - 1)) * rowPitch_};
  const std::uint64_t zs[2] = {(static_cast<std::uint64_t>(iz) & (depth_ - 1)) * slicePitch_,
                               (static_cast<std::uint64_t>(iz + 1) & (depth_ - 1)) * slicePitch_};
  const float wx[2] = {1.0f - ax, ax}, wy[2] = {1.0f - ay, ay}, wz[2] = {1.0f - az, az};
  std::array<float, 4> out{};
  if (format_ == DXGI_FORMAT_R8G8B8A8_UNORM) {
    // The four channels of a texel in the lanes of one vector.
    const __m128i zero = _mm_setzero_si128();
    __m128 sum = _mm_setzero_ps();
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < 2; ++j) {
        const unsigned char* line = data_ + zs[k] + ys[j];
        const float wjk = wy[j] * wz[k];
        for (int i = 0; i < 2; ++i) {
          std::int32_t word = 0;
          std::memcpy(&word, line + xs[i] * 4, 4);
          // Widens the four bytes with zeros to 16 and then 32 bits, because the SSE2 conversion
          // to float takes 32-bit integers. Red, the lowest byte, ends up in lane 0.
          const __m128i bytes = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
          sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wx[i] * wjk), _mm_cvtepi32_ps(bytes)));
        }
      }
    }
    // The corners are summed as raw 0 to 255 values and scaled once, instead of once per corner.
    _mm_storeu_ps(out.data(), _mm_mul_ps(sum, _mm_set1_ps(1.0f / 255.0f)));
  } else {
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < 2; ++j) {
        const unsigned char* line = data_ + zs[k] + ys[j];
        for (int i = 0; i < 2; ++i) {
          std::uint16_t t = 0;
          std::memcpy(&t, line + xs[i] * 2, 2);
          out[0] += wx[i] * wy[j] * wz[k] * static_cast<float>(t);
        }
      }
    }
    out[0] *= 1.0f / 65535.0f;
    out[3] = 1.0f;
  }
  return out;
}

std::array<float, 4> Texture3D::sample(const Sampler3D& s, float u, float v, float w) const {
  // Conversion of a NaN or infinity to an integer is undefined in C++, so such coordinates give
  // zeros here, without a fault.
  if (!data_ || !std::isfinite(u) || !std::isfinite(v) || !std::isfinite(w)) return {};
  // Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, 6 & 5 is 4. Zero is
  // excluded explicitly.
  const auto power = [](std::uint32_t n) { return n > 0 && (n & (n - 1)) == 0; };
  // The fast path needs all of these: wrapping by mask requires power-of-two sides, only two
  // formats are decoded there, and the coordinate bound keeps the conversion to 64-bit integers in
  // range. Anything else takes the general path below.
  if (s.linear && s.address[0] == D3D12_TEXTURE_ADDRESS_MODE_WRAP && s.address[1] == D3D12_TEXTURE_ADDRESS_MODE_WRAP &&
      s.address[2] == D3D12_TEXTURE_ADDRESS_MODE_WRAP && power(width_) && power(height_) && power(depth_) &&
      (format_ == DXGI_FORMAT_R8G8B8A8_UNORM || format_ == DXGI_FORMAT_R16_UNORM) && std::abs(u) < 1.0e6f &&
      std::abs(v) < 1.0e6f && std::abs(w) < 1.0e6f) {
    return sampleWrapped(u, v, w);
  }
  const std::array<float, 3> coordinate{u * static_cast<float>(width_), v * static_cast<float>(height_),
                                        w * static_cast<float>(depth_)};
  const std::array<std::uint32_t, 3> size{width_, height_, depth_};
  // Two texels and the second's weight per axis (nearest: one texel, weight 0).
  std::array<std::array<std::int64_t, 2>, 3> index{};
  std::array<float, 3> weight{};
  for (int a = 0; a < 3; ++a) {
    // Bounds the coordinate so that the integer conversion is defined even when the product with
    // the size is huge.
    const float c = std::clamp(coordinate[a], -1.0e9f, 1.0e9f);
    if (s.linear) {
      // For c = 2.25 the shifted position is 1.75, giving texels 1 and 2 with weight 0.75 on the
      // second. Both are addressed separately, so a pair can straddle a wrapped or mirrored edge.
      const float f = std::floor(c - 0.5f);
      weight[a] = c - 0.5f - f;
      index[a] = {addressed(static_cast<std::int64_t>(f), size[a], s.address[a]),
                  addressed(static_cast<std::int64_t>(f) + 1, size[a], s.address[a])};
    } else {
      index[a][0] = index[a][1] = addressed(static_cast<std::int64_t>(std::floor(c)), size[a], s.address[a]);
    }
  }
  std::array<float, 4> out{};
  for (int corner = 0; corner < 8; ++corner) {
    // The bits of the corner number choose the texel per axis: corner 5 takes the second in x and
    // z and the first in y.
    const int ix = corner & 1, iy = (corner >> 1) & 1, iz = corner >> 2;
    const float f = (ix ? weight[0] : 1.0f - weight[0]) * (iy ? weight[1] : 1.0f - weight[1]) *
                    (iz ? weight[2] : 1.0f - weight[2]);
    // Nearest reading has weight 0 on every axis, so only corner 0 survives and one texel is
    // fetched. Skipping also keeps an infinite or NaN texel of no weight out of the sum, where 0
    // times it would give NaN.
    if (f == 0.0f) continue;
    const std::int64_t x = index[0][ix], y = index[1][iy], z = index[2][iz];
    if (x < 0 || y < 0 || z < 0) continue;  // border texels are 0
    const std::array<float, 4> t =
        fetch(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(z));
    for (int c = 0; c < 4; ++c) out[c] += f * t[c];
  }
  return out;
}

const D3D12_STATIC_SAMPLER_DESC* DispatchContext::staticSampler(std::uint32_t index) const {
  for (const D3D12_STATIC_SAMPLER_DESC& s : state_->layout().samplers) {
    // Samplers in other register spaces are passed over. The result points at the layout's own
    // entry, so it must not outlive the layout.
    if (s.ShaderRegister == index && s.RegisterSpace == 0) return &s;
  }
  return nullptr;
}

void Texture2D::rowsNotInPlace() const {
  if (state_) state_->fault("rows of the reserved texture at " + registerName(reg_) + " do not lie in one place");
}

// Reached when the inline test in Texture2D::at fails, either because the texture is reserved or
// because the access is bad. The tile lookup therefore repeats the bounds and size tests before
// using the coordinates.
unsigned char* Texture2D::atOther(std::uint32_t x, std::uint32_t y, std::size_t bytes, bool write) const {
  if (tiles_ && x < width_ && y < height_ && bytes == texelBytes_) {
    unsigned char* p = platform::cpu_device::elementAt(*tiles_, tiledLevel_, x, y);
    // A write that would land on the zero tile gets null without a fault, so it is dropped; a read
    // there receives the pointer as usual.
    return write && platform::cpu_device::onZeroTile(p) ? nullptr : p;
  }
  if (null_ || !state_) return nullptr;
  // Only a usable view has a texel size worth comparing. An unusable one goes to the other
  // message, which shows its size as 0 x 0.
  if ((data_ || tiles_) && bytes != texelBytes_) {
    state_->fault("texel of " + platform::formatUInt(bytes) + " bytes read from a texture of " +
                  platform::formatUInt(texelBytes_) + "-byte texels at " + registerName(reg_));
  } else {
    state_->fault("access outside the view of " + registerName(reg_) + ": texel " + platform::formatUInt(x) + ", " +
                  platform::formatUInt(y) + " of " + platform::formatUInt(width_) + " x " + platform::formatUInt(height_));
  }
  return nullptr;
}

}  // namespace kernels
