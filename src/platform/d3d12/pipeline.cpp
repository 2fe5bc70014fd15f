// Compute pipelines from kernel files, and pipeline libraries (the pipeline cache's store).

#include <cstring>
#include <string_view>

#include "platform/d3d12/cpu_device.h"
#include "platform/d3d12/kernel_library.h"

namespace platform::cpu_device {

// --- Pipelines -----------------------------------------------------------------------------------

CpuPipelineState::CpuPipelineState(CpuDevice* device, const LibraryKernel* kernel, std::vector<std::string> variants,
                                   CpuRootSignature* rootSignature, std::vector<unsigned char> bytecode)
    : DeviceChild(device), kernel_(kernel), variants_(std::move(variants)), rootSignature_(rootSignature),
      bytecode_(std::move(bytecode)) {}

HRESULT CpuPipelineState::GetCachedBlob(ID3DBlob** blob) {
  if (!blob) return E_POINTER;
  *blob = makeBlob(bytecode_);
  return S_OK;
}

HRESULT CpuDevice::CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid, void** pipeline) {
  if (pipeline) *pipeline = nullptr;
  if (!desc) return E_INVALIDARG;
  CpuRootSignature* rootSignature = cpuObject<CpuRootSignature>(desc->pRootSignature);
  if (!rootSignature || rootSignature->device() != this) return E_INVALIDARG;
  if (!desc->CS.pShaderBytecode || desc->CS.BytecodeLength == 0) return E_INVALIDARG;
  const auto* bytes = static_cast<const unsigned char*>(desc->CS.pShaderBytecode);
  std::vector<std::string> variants;
  const LibraryKernel* kernel =
      kernelLibrary().kernelOfFile({reinterpret_cast<const char*>(bytes), desc->CS.BytecodeLength}, variants);
  if (!kernel) return E_INVALIDARG;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  if (!pipeline) return S_FALSE;
  return answer(new CpuPipelineState(this, kernel, std::move(variants), rootSignature,
                                     {bytes, bytes + desc->CS.BytecodeLength}),
                riid, pipeline);
}

// --- Pipeline libraries --------------------------------------------------------------------------
// Serialised as "HPL1", the adapter LUID and driver version (8 bytes each), the entry count, then per
// entry its name (UTF-16 units), its kernel bytes and its root-signature bytes, each with a 32-bit
// length; all little-endian.

namespace {

constexpr char kLibraryMagic[4] = {'H', 'P', 'L', '1'};

void putWord(std::vector<unsigned char>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

bool getWord(const unsigned char* data, std::size_t size, std::size_t& at, std::uint64_t& v, int bytes) {
  if (size - at < static_cast<std::size_t>(bytes)) return false;
  v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{data[at + i]} << (8 * i);
  at += bytes;
  return true;
}

bool getBytes(const unsigned char* data, std::size_t size, std::size_t& at, std::vector<unsigned char>& out) {
  std::uint64_t n = 0;
  if (!getWord(data, size, at, n, 4) || size - at < n) return false;
  out.assign(data + at, data + at + n);
  at += n;
  return true;
}

}  // namespace

HRESULT CpuPipelineLibrary::StorePipeline(const char16_t* name, ID3D12PipelineState* pipeline) {
  CpuPipelineState* p = cpuObject<CpuPipelineState>(pipeline);
  if (!name || !p) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  auto [it, added] = entries_.try_emplace(name);
  if (!added) return E_INVALIDARG;
  it->second.bytecode = p->bytecode();
  it->second.rootSignature = p->rootSignature()->bytes();
  return S_OK;
}

HRESULT CpuPipelineLibrary::LoadComputePipeline(const char16_t* name, const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                                REFIID riid, void** pipeline) {
  if (pipeline) *pipeline = nullptr;
  if (!name || !desc) return E_INVALIDARG;
  CpuRootSignature* rootSignature = cpuObject<CpuRootSignature>(desc->pRootSignature);
  if (!rootSignature) return E_INVALIDARG;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return E_INVALIDARG;
    const Entry& e = it->second;
    const bool sameCode = desc->CS.pShaderBytecode && desc->CS.BytecodeLength == e.bytecode.size() &&
                          std::memcmp(desc->CS.pShaderBytecode, e.bytecode.data(), e.bytecode.size()) == 0;
    if (!sameCode || rootSignature->bytes() != e.rootSignature) return E_INVALIDARG;
  }
  return device()->CreateComputePipelineState(desc, riid, pipeline);
}

std::vector<unsigned char> CpuPipelineLibrary::serialised() {
  std::vector<unsigned char> out(kLibraryMagic, kLibraryMagic + 4);
  putWord(out, device()->adapter().luid, 8);
  putWord(out, static_cast<std::uint64_t>(device()->adapter().driverVersion), 8);
  std::lock_guard lock(mutex_);
  putWord(out, entries_.size(), 4);
  for (const auto& [name, e] : entries_) {
    putWord(out, name.size(), 4);
    for (char16_t c : name) putWord(out, c, 2);
    putWord(out, e.bytecode.size(), 4);
    out.insert(out.end(), e.bytecode.begin(), e.bytecode.end());
    putWord(out, e.rootSignature.size(), 4);
    out.insert(out.end(), e.rootSignature.begin(), e.rootSignature.end());
  }
  return out;
}

SIZE_T CpuPipelineLibrary::GetSerializedSize() { return serialised().size(); }

HRESULT CpuPipelineLibrary::Serialize(void* data, SIZE_T dataSize) {
  const std::vector<unsigned char> bytes = serialised();
  if (!data || dataSize < bytes.size()) return E_INVALIDARG;
  std::memcpy(data, bytes.data(), bytes.size());
  return S_OK;
}

HRESULT CpuPipelineLibrary::load(const unsigned char* blob, std::size_t size) {
  std::size_t at = 4;
  std::uint64_t luid = 0, driver = 0, count = 0;
  if (size < 4 || std::memcmp(blob, kLibraryMagic, 4) != 0 || !getWord(blob, size, at, luid, 8) ||
      !getWord(blob, size, at, driver, 8))
    return E_INVALIDARG;
  if (luid != device()->adapter().luid) return D3D12_ERROR_ADAPTER_NOT_FOUND;
  if (driver != static_cast<std::uint64_t>(device()->adapter().driverVersion)) return D3D12_ERROR_DRIVER_VERSION_MISMATCH;
  if (!getWord(blob, size, at, count, 4)) return E_INVALIDARG;
  std::map<std::u16string, Entry> entries;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t units = 0;
    if (!getWord(blob, size, at, units, 4) || (size - at) / 2 < units) return E_INVALIDARG;
    std::u16string name;
    for (std::uint64_t c = 0; c < units; ++c) {
      std::uint64_t unit = 0;
      if (!getWord(blob, size, at, unit, 2)) return E_INVALIDARG;
      name.push_back(static_cast<char16_t>(unit));
    }
    Entry e;
    if (!getBytes(blob, size, at, e.bytecode) || !getBytes(blob, size, at, e.rootSignature)) return E_INVALIDARG;
    if (!entries.emplace(std::move(name), std::move(e)).second) return E_INVALIDARG;
  }
  if (at != size) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  return S_OK;
}

HRESULT CpuDevice::CreatePipelineLibrary(const void* blob, SIZE_T blobLength, REFIID riid, void** library) {
  if (library) *library = nullptr;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  auto* created = new CpuPipelineLibrary(this);
  if (blob && blobLength) {
    const HRESULT hr = created->load(static_cast<const unsigned char*>(blob), blobLength);
    if (hr < 0) {
      created->Release();
      return hr;
    }
  }
  return answer(created, riid, library);
}

}  // namespace platform::cpu_device
