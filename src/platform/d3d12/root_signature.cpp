// Root signatures: version 1.0 descriptions serialised into one deterministic byte format and parsed
// back by CreateRootSignature; and the byte blobs that carry them.

#include <cstring>
#include <string>

#include "platform/d3d12/cpu_device.h"
#include "platform/text.h"

namespace platform::cpu_device {

// --- Blobs ---------------------------------------------------------------------------------------

CpuBlob::CpuBlob(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

// The bytes are moved into the blob, so large data is not copied.
ID3DBlob* makeBlob(std::vector<unsigned char> bytes) { return new CpuBlob(std::move(bytes)); }

ID3DBlob* makeBlob(const std::string& text) {
  std::vector<unsigned char> bytes(text.begin(), text.end());
  // The terminator lets a reader treat the buffer as a C string. It counts towards the size, so a
  // text of 3 characters gives 4 bytes.
  bytes.push_back(0);
  return new CpuBlob(std::move(bytes));
}

// --- The byte format -----------------------------------------------------------------------------
// "HRS1", then little-endian 32-bit words: version, flags, parameter count, sampler count; each
// parameter as type, visibility and its fields (tables: range count, then type, count, base register,
// space and offset of each range); each static sampler as its thirteen fields (floats by their bits).

namespace {
namespace root_signature_local {

// Listed as single characters because a string literal would need a fifth element for its
// terminator.
constexpr char kMagic[4] = {'H', 'R', 'S', '1'};

// Appends to a buffer that already begins with the magic, so the first word written lands at byte
// 4.
class Writer {
 public:
  void word(std::uint32_t v) {
    // Shifting puts the low byte first on any host: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  void real(float f) {
    std::uint32_t v;
    // The bits are copied unchanged, so a float comes back exactly, infinities and negative zero
    // included.
    std::memcpy(&v, &f, 4);
    word(v);
  }
  std::vector<unsigned char> bytes{kMagic, kMagic + 4};
};

// A bounds-checked cursor over bytes it does not own, which must outlive it. A read that fails
// leaves the position where it was and returns false, and the caller is expected to stop there.
class Reader {
 public:
  Reader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  // Must be the first call, because it sets the position to just after the magic.
  bool magic() {
    if (size_ < 4 || std::memcmp(data_, kMagic, 4) != 0) return false;
    at_ = 4;
    return true;
  }
  bool word(std::uint32_t& v) {
    // The position never passes the size, so the subtraction cannot wrap. At size 10 and position
    // 8 there are 2 bytes left and the read fails.
    if (size_ - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{data_[at_ + i]} << (8 * i);
    at_ += 4;
    return true;
  }
  bool real(float& f) {
    std::uint32_t v;
    if (!word(v)) return false;
    std::memcpy(&f, &v, 4);
    return true;
  }
  bool done() const { return at_ == size_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Each parameter costs at least one DWORD and the arguments may take 64 in total, so more
// parameters could not fit in any case.
constexpr std::uint32_t kMaxParameters = 64;
// The limit is per table, and it is checked in both directions. When reading, it bounds the memory
// reserved before the ranges themselves have been seen.
constexpr std::uint32_t kMaxRanges = 1024;
constexpr std::uint32_t kMaxSamplers = 2032;

// Checks a description as the serialiser does and fills the parsed layout; an empty text means valid.
std::string validate(const D3D12_ROOT_SIGNATURE_DESC& desc, RootLayout& layout) {
  // The layout is filled while the checks run, so after an error it may hold the parameters that
  // came before the faulty one. Callers should use it only when the returned text is empty.
  layout = {};
  layout.flags = desc.Flags;
  if (desc.NumParameters > kMaxParameters) return "A root signature holds at most 64 parameters.";
  if (desc.NumParameters && !desc.pParameters) return "The root parameters are missing.";
  if (desc.NumStaticSamplers > kMaxSamplers) return "Too many static samplers.";
  if (desc.NumStaticSamplers && !desc.pStaticSamplers) return "The static samplers are missing.";
  // Counted in DWORDs: 1 for a table, 1 for each 32-bit constant and 2 for a root descriptor. A
  // table, 4 constants and one CBV cost 1 + 4 + 2 = 7.
  std::uint32_t cost = 0;
  for (UINT i = 0; i < desc.NumParameters; ++i) {
    const D3D12_ROOT_PARAMETER& p = desc.pParameters[i];
    RootParameter out;
    out.type = p.ParameterType;
    out.visibility = p.ShaderVisibility;
    if (p.ShaderVisibility > D3D12_SHADER_VISIBILITY_PIXEL) return "Root parameter " + formatUInt(i) + " has an unknown visibility.";
    switch (p.ParameterType) {
      case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE: {
        cost += 1;
        const D3D12_ROOT_DESCRIPTOR_TABLE& t = p.DescriptorTable;
        if (t.NumDescriptorRanges == 0 || t.NumDescriptorRanges > kMaxRanges || !t.pDescriptorRanges)
          return "Descriptor table " + formatUInt(i) + " has no valid ranges.";
        // Where an appended range would start. It is 64 bits wide because an explicit offset plus
        // a count can exceed 32 bits.
        std::uint64_t next = 0;
        bool unboundedBefore = false;
        bool samplers = false, views = false;
        for (UINT r = 0; r < t.NumDescriptorRanges; ++r) {
          const D3D12_DESCRIPTOR_RANGE& range = t.pDescriptorRanges[r];
          if (range.RangeType > D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER || range.NumDescriptors == 0)
            return "Range " + formatUInt(r) + " of table " + formatUInt(i) + " is invalid.";
          (range.RangeType == D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER ? samplers : views) = true;
          RootRange rr;
          rr.type = range.RangeType;
          rr.count = range.NumDescriptors;
          rr.baseRegister = range.BaseShaderRegister;
          rr.space = range.RegisterSpace;
          // Appended ranges are resolved to real offsets here. If a range of 3 is appended first,
          // it starts at 0; a range of 2 at explicit offset 10 follows, and the next appended one
          // starts at 12.
          if (range.OffsetInDescriptorsFromTableStart == D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND) {
            if (unboundedBefore)
              return "Range " + formatUInt(r) + " of table " + formatUInt(i) + " follows an unbounded range.";
            rr.offset = next;
          } else {
            rr.offset = range.OffsetInDescriptorsFromTableStart;
          }
          // An unbounded range has no end to append to, so the next range must give an explicit
          // offset. The flag describes just the range before, so a bounded range in between makes
          // appending possible again.
          unboundedBefore = range.NumDescriptors == UINT32_MAX;
          next = rr.offset + (unboundedBefore ? 0 : range.NumDescriptors);
          out.ranges.push_back(rr);
        }
        // Samplers and views live in different descriptor heaps, and one table points into a
        // single heap.
        if (samplers && views) return "Table " + formatUInt(i) + " mixes sampler ranges with view ranges.";
        break;
      }
      case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
        if (p.Constants.Num32BitValues == 0 || p.Constants.Num32BitValues > D3D12_MAX_ROOT_COST)
          return "Root constants " + formatUInt(i) + " have an invalid size.";
        cost += p.Constants.Num32BitValues;
        out.shaderRegister = p.Constants.ShaderRegister;
        out.space = p.Constants.RegisterSpace;
        out.constants = p.Constants.Num32BitValues;
        break;
      case D3D12_ROOT_PARAMETER_TYPE_CBV:
      case D3D12_ROOT_PARAMETER_TYPE_SRV:
      case D3D12_ROOT_PARAMETER_TYPE_UAV:
        cost += 2;
        out.shaderRegister = p.Descriptor.ShaderRegister;
        out.space = p.Descriptor.RegisterSpace;
        break;
      default:
        return "Root parameter " + formatUInt(i) + " has an unknown type.";
    }
    // Checked after each parameter. As one parameter adds at most 64, the sum cannot overflow
    // before the test stops it.
    if (cost > D3D12_MAX_ROOT_COST) return "The root arguments exceed 64 DWORDs.";
    layout.parameters.push_back(std::move(out));
  }
  // The samplers are copied by value, so the layout does not depend on the arrays of the
  // description, which may be gone soon after.
  for (UINT i = 0; i < desc.NumStaticSamplers; ++i) layout.samplers.push_back(desc.pStaticSamplers[i]);
  return {};
}

// Expects a description that has passed validate, since it follows the array pointers without
// checks. Fields are written one by one and not as whole structs, so padding bytes stay out and
// equal descriptions give equal bytes. The order must match deserialise exactly.
std::vector<unsigned char> serialise(const D3D12_ROOT_SIGNATURE_DESC& desc) {
  Writer w;
  w.word(D3D_ROOT_SIGNATURE_VERSION_1);
  w.word(desc.Flags);
  w.word(desc.NumParameters);
  w.word(desc.NumStaticSamplers);
  for (UINT i = 0; i < desc.NumParameters; ++i) {
    const D3D12_ROOT_PARAMETER& p = desc.pParameters[i];
    w.word(p.ParameterType);
    w.word(p.ShaderVisibility);
    switch (p.ParameterType) {
      case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE:
        w.word(p.DescriptorTable.NumDescriptorRanges);
        for (UINT r = 0; r < p.DescriptorTable.NumDescriptorRanges; ++r) {
          const D3D12_DESCRIPTOR_RANGE& range = p.DescriptorTable.pDescriptorRanges[r];
          w.word(range.RangeType);
          w.word(range.NumDescriptors);
          w.word(range.BaseShaderRegister);
          w.word(range.RegisterSpace);
          // The append marker is written as it stands. The resolved offset is worked out again by
          // validate when the bytes are parsed.
          w.word(range.OffsetInDescriptorsFromTableStart);
        }
        break;
      case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
        w.word(p.Constants.ShaderRegister);
        w.word(p.Constants.RegisterSpace);
        w.word(p.Constants.Num32BitValues);
        break;
      // Root CBVs, SRVs and UAVs share the same two fields. Other types cannot get here once
      // validate has passed.
      default:
        w.word(p.Descriptor.ShaderRegister);
        w.word(p.Descriptor.RegisterSpace);
        break;
    }
  }
  for (UINT i = 0; i < desc.NumStaticSamplers; ++i) {
    const D3D12_STATIC_SAMPLER_DESC& s = desc.pStaticSamplers[i];
    w.word(s.Filter);
    w.word(s.AddressU);
    w.word(s.AddressV);
    w.word(s.AddressW);
    w.real(s.MipLODBias);
    w.word(s.MaxAnisotropy);
    w.word(s.ComparisonFunc);
    w.word(s.BorderColor);
    w.real(s.MinLOD);
    w.real(s.MaxLOD);
    w.word(s.ShaderRegister);
    w.word(s.RegisterSpace);
    w.word(s.ShaderVisibility);
  }
  // A member of a local object is not moved implicitly on return, so without this the whole buffer
  // would be copied.
  return std::move(w.bytes);
}

// Reads the bytes back into a description (its arrays held by the caller); false for malformed bytes.
bool deserialise(const unsigned char* data, std::size_t size, D3D12_ROOT_SIGNATURE_DESC& desc,
                 std::vector<D3D12_ROOT_PARAMETER>& parameters, std::vector<std::vector<D3D12_DESCRIPTOR_RANGE>>& ranges,
                 std::vector<D3D12_STATIC_SAMPLER_DESC>& samplers) {
  Reader r(data, size);
  std::uint32_t version = 0, flags = 0, count = 0, samplerCount = 0;
  if (!r.magic() || !r.word(version) || !r.word(flags) || !r.word(count) || !r.word(samplerCount)) return false;
  // The counts are checked before they size an array, so a damaged header cannot cause a huge
  // allocation.
  if (version != D3D_ROOT_SIGNATURE_VERSION_1 || count > kMaxParameters || samplerCount > kMaxSamplers) return false;
  parameters.assign(count, D3D12_ROOT_PARAMETER{});
  // The outer vector gets its final size here and must not grow later, because the parameters keep
  // pointers into its elements.
  ranges.assign(count, {});
  for (std::uint32_t i = 0; i < count; ++i) {
    D3D12_ROOT_PARAMETER& p = parameters[i];
    std::uint32_t type = 0, visibility = 0;
    if (!r.word(type) || !r.word(visibility)) return false;
    p.ParameterType = static_cast<D3D12_ROOT_PARAMETER_TYPE>(type);
    p.ShaderVisibility = static_cast<D3D12_SHADER_VISIBILITY>(visibility);
    if (type == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
      std::uint32_t n = 0;
      // A count of 0 passes here and is refused afterwards by validate, as are unknown types and
      // visibilities.
      if (!r.word(n) || n > kMaxRanges) return false;
      ranges[i].resize(n);
      for (D3D12_DESCRIPTOR_RANGE& range : ranges[i]) {
        std::uint32_t rangeType = 0;
        if (!r.word(rangeType) || !r.word(range.NumDescriptors) || !r.word(range.BaseShaderRegister) ||
            !r.word(range.RegisterSpace) || !r.word(range.OffsetInDescriptorsFromTableStart))
          return false;
        range.RangeType = static_cast<D3D12_DESCRIPTOR_RANGE_TYPE>(rangeType);
      }
      // Taken after the resize, when the ranges have reached their final place in memory.
      p.DescriptorTable = {n, ranges[i].data()};
    } else if (type == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS) {
      if (!r.word(p.Constants.ShaderRegister) || !r.word(p.Constants.RegisterSpace) || !r.word(p.Constants.Num32BitValues))
        return false;
    } else {
      // An unknown parameter type is also read as a root descriptor. This does no more than move
      // the cursor on, since validate rejects the type later.
      if (!r.word(p.Descriptor.ShaderRegister) || !r.word(p.Descriptor.RegisterSpace)) return false;
    }
  }
  samplers.assign(samplerCount, D3D12_STATIC_SAMPLER_DESC{});
  for (D3D12_STATIC_SAMPLER_DESC& s : samplers) {
    // The enum fields are read into plain words first, because the reader needs a 32-bit unsigned
    // target, and are cast below.
    std::uint32_t filter, u, v, w, comparison, border, visibility;
    if (!r.word(filter) || !r.word(u) || !r.word(v) || !r.word(w) || !r.real(s.MipLODBias) || !r.word(s.MaxAnisotropy) ||
        !r.word(comparison) || !r.word(border) || !r.real(s.MinLOD) || !r.real(s.MaxLOD) || !r.word(s.ShaderRegister) ||
        !r.word(s.RegisterSpace) || !r.word(visibility))
      return false;
    s.Filter = static_cast<D3D12_FILTER>(filter);
    s.AddressU = static_cast<D3D12_TEXTURE_ADDRESS_MODE>(u);
    s.AddressV = static_cast<D3D12_TEXTURE_ADDRESS_MODE>(v);
    s.AddressW = static_cast<D3D12_TEXTURE_ADDRESS_MODE>(w);
    s.ComparisonFunc = static_cast<D3D12_COMPARISON_FUNC>(comparison);
    s.BorderColor = static_cast<D3D12_STATIC_BORDER_COLOR>(border);
    s.ShaderVisibility = static_cast<D3D12_SHADER_VISIBILITY>(visibility);
  }
  // Leftover bytes make the blob malformed, so one with extra data at its end is refused.
  if (!r.done()) return false;
  // Written only on success. The description points into the caller's vectors and is valid only as
  // long as they live and keep their size.
  desc = {count, parameters.data(), samplerCount, samplers.data(), static_cast<D3D12_ROOT_SIGNATURE_FLAGS>(flags)};
  return true;
}

}  // namespace root_signature_local
}  // namespace

// Runs the same checks on stored bytes as on a fresh description, so a blob that did not come from
// the serialiser must meet the same rules. The result is a layout that stands on its own.
bool parseRootSignature(const void* blob, std::size_t size, RootLayout& layout) {
  if (!blob || size == 0) return false;
  D3D12_ROOT_SIGNATURE_DESC desc{};
  // These hold the arrays that desc points to, so they have to stay alive until validate has
  // finished.
  std::vector<D3D12_ROOT_PARAMETER> parameters;
  std::vector<std::vector<D3D12_DESCRIPTOR_RANGE>> ranges;
  std::vector<D3D12_STATIC_SAMPLER_DESC> samplers;
  return root_signature_local::deserialise(static_cast<const unsigned char*>(blob), size, desc, parameters, ranges, samplers) &&
         root_signature_local::validate(desc, layout).empty();
}

CpuRootSignature::CpuRootSignature(CpuDevice* device, RootLayout layout, std::vector<unsigned char> bytes)
    : DeviceChild(device), layout_(std::move(layout)), bytes_(std::move(bytes)) {}

// The first argument, the node mask, is ignored. Parsing comes before the check for a removed
// device, so a malformed blob gives E_INVALIDARG in either case.
HRESULT CpuDevice::CreateRootSignature(UINT, const void* blob, SIZE_T blobLength, REFIID riid, void** rootSignature) {
  if (rootSignature) *rootSignature = nullptr;
  RootLayout layout;
  if (!parseRootSignature(blob, blobLength, layout)) return E_INVALIDARG;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  const auto* bytes = static_cast<const unsigned char*>(blob);
  // The root signature keeps its own copy of the bytes, so the caller may free the blob after this
  // call.
  return answer(new CpuRootSignature(this, std::move(layout), {bytes, bytes + blobLength}), riid, rootSignature);
}

}  // namespace platform::cpu_device

HRESULT D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc, D3D_ROOT_SIGNATURE_VERSION version,
                                    ID3DBlob** blob, ID3DBlob** errorBlob) {
  using namespace platform::cpu_device;
  // Both outputs are cleared first, so a failing call does not leave stale pointers that the
  // caller might release.
  if (blob) *blob = nullptr;
  if (errorBlob) *errorBlob = nullptr;
  std::string error;
  // Needed by validate, but its content is dropped here; just the error text matters.
  RootLayout layout;
  if (!desc) {
    error = "The root signature description is missing.";
  } else if (version != D3D_ROOT_SIGNATURE_VERSION_1) {
    error = "Only version 1.0 root signatures are supported.";
  } else {
    error = root_signature_local::validate(*desc, layout);
  }
  if (!error.empty()) {
    // The text is optional for the caller, and without a place to put it only the error code is
    // returned.
    if (errorBlob) *errorBlob = makeBlob(error);
    return E_INVALIDARG;
  }
  // Tested after the description, so a call without a blob pointer still reports errors in the
  // description first.
  if (!blob) return E_POINTER;
  *blob = makeBlob(root_signature_local::serialise(*desc));
  return S_OK;
}
