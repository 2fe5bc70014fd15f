// Compute pipelines from kernel files, and pipeline libraries (the pipeline cache's store).

#include <cstring>
#include <string_view>

#include "platform/d3d12/cpu_device.h"
#include "platform/d3d12/kernel_library.h"
#include "platform/pipeline_library_blob.h"

namespace platform::cpu_device {

// --- Pipelines -----------------------------------------------------------------------------------

CpuPipelineState::CpuPipelineState(CpuDevice* device, const LibraryKernel* kernel, std::vector<std::string> variants,
                                   CpuRootSignature* rootSignature, std::vector<unsigned char> bytecode)
    : DeviceChild(device), kernel_(kernel), variants_(std::move(variants)), rootSignature_(rootSignature),
      bytecode_(std::move(bytecode)) {}

// The blob is built from the kernel file's bytes that the pipeline was created with; there is no
// separate compiled form to hand out.
HRESULT CpuPipelineState::GetCachedBlob(ID3DBlob** blob) {
  if (!blob) return E_POINTER;
  *blob = makeBlob(bytecode_);
  return S_OK;
}

// Nothing is compiled here: the text in the shader bytecode selects a kernel of the kernel
// library, and the pipeline keeps that kernel with the file's variant words.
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
  // Tested after the arguments, so a bad description gives E_INVALIDARG even on a removed device.
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  // A null out pointer asks for validation only: the description has passed every check by now,
  // and no object is made.
  if (!pipeline) return S_FALSE;
  // The pipeline gets its own copy of the bytes, so the caller's bytecode need not outlive this
  // call.
  return answer(new CpuPipelineState(this, kernel, std::move(variants), rootSignature,
                                     {bytes, bytes + desc->CS.BytecodeLength}),
                riid, pipeline);
}

// --- Pipeline libraries --------------------------------------------------------------------------

HRESULT CpuPipelineLibrary::StorePipeline(const char16_t* name, ID3D12PipelineState* pipeline) {
  CpuPipelineState* p = cpuObject<CpuPipelineState>(pipeline);
  if (!name || !p) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  // A name already present keeps its entry, and the call fails instead of replacing it. A new
  // entry starts empty and is filled under the same lock, so no other call on the library sees it
  // half written.
  auto [it, added] = entries_.try_emplace(name);
  if (!added) return E_INVALIDARG;
  it->second.bytecode = p->bytecode();
  it->second.rootSignature = p->rootSignature()->bytes();
  return S_OK;
}

// The name alone is not enough: the description must carry the same code and root signature as the
// entry. An unknown name and a mismatch both give E_INVALIDARG.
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
    const pipeline_blob::Entry& e = it->second;
    // The lengths are compared first, so memcmp reads past neither buffer: 901 bytes against a
    // stored 900 fail without a byte being compared.
    const bool sameCode = desc->CS.pShaderBytecode && desc->CS.BytecodeLength == e.bytecode.size() &&
                          std::memcmp(desc->CS.pShaderBytecode, e.bytecode.data(), e.bytecode.size()) == 0;
    // Root signatures match by content, not by object, because an entry read from a blob has only
    // bytes to compare.
    if (!sameCode || rootSignature->bytes() != e.rootSignature) return E_INVALIDARG;
  }
  return device()->CreateComputePipelineState(desc, riid, pipeline);
}

// Stamps the blob with the adapter's LUID and driver version, the two values that load() checks
// before it accepts any entries.
std::vector<unsigned char> CpuPipelineLibrary::serialised() {
  std::lock_guard lock(mutex_);
  return pipeline_blob::write(device()->adapter().luid, static_cast<std::uint64_t>(device()->adapter().driverVersion),
                              entries_);
}

// Writes the whole blob just to measure it. A pipeline stored between this call and Serialize can
// make the blob outgrow the buffer, and Serialize then refuses.
SIZE_T CpuPipelineLibrary::GetSerializedSize() { return serialised().size(); }

HRESULT CpuPipelineLibrary::Serialize(void* data, SIZE_T dataSize) {
  const std::vector<unsigned char> bytes = serialised();
  if (!data || dataSize < bytes.size()) return E_INVALIDARG;
  std::memcpy(data, bytes.data(), bytes.size());
  return S_OK;
}

HRESULT CpuPipelineLibrary::load(const unsigned char* blob, std::size_t size) {
  pipeline_blob::Header header;
  if (!pipeline_blob::readHeader(blob, size, header)) return E_INVALIDARG;
  // The adapter is checked before the driver, so a blob that differs in both reports the adapter.
  if (header.luid != device()->adapter().luid) return D3D12_ERROR_ADAPTER_NOT_FOUND;
  if (header.driverVersion != static_cast<std::uint64_t>(device()->adapter().driverVersion))
    return D3D12_ERROR_DRIVER_VERSION_MISMATCH;
  // Entries are read into a local first, so a malformed blob leaves the library's own entries
  // untouched; success replaces them all.
  pipeline_blob::Entries entries;
  if (!pipeline_blob::readEntries(blob, size, header, entries)) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  return S_OK;
}

HRESULT CpuDevice::CreatePipelineLibrary(const void* blob, SIZE_T blobLength, REFIID riid, void** library) {
  if (library) *library = nullptr;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  auto* created = new CpuPipelineLibrary(this);
  // A null or zero-length blob starts an empty library.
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
