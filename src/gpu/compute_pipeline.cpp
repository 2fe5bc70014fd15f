/*
 * Builds the root signature layout for compute kernels and turns compiled kernel files into
 * pipeline states. buildRootSignature serializes the layout for a descriptor base, and
 * sharedRootSignature gets a device object for those bytes from the registry or creates one.
 * compileComputePipeline needs such an object and a kernel file; it loads the pipeline from the
 * cache library when it can, else has the device compile it and hands the result to the registry.
 * Failures leave these functions as exceptions.
 */
#include "gpu/compute_pipeline.h"

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/failure.h"
#include "gpu/pipeline_registry.h"
#include "platform/files.h"

namespace gpu {

// Counts the pipeline creations running at this moment on all threads; a pipeline loaded from the
// cache is not counted.
std::atomic<std::int32_t> compilesInFlight{0};

namespace {
namespace compute_pipeline_local {

// A kernel file is a few bytes on this device; anything near this size is not one.
constexpr std::uint64_t kMaxKernelFileBytes = 64ull << 20;

// A root descriptor in register space 0: a GPU address is bound directly, with no slot in a
// descriptor heap.
D3D12_ROOT_PARAMETER rootView(D3D12_ROOT_PARAMETER_TYPE type, UINT shaderRegister) {
  D3D12_ROOT_PARAMETER p{};
  p.ParameterType = type;
  p.Descriptor = {shaderRegister, 0};
  p.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  return p;
}

// The parameter points into the vector's storage, so the vector must stay alive and unchanged
// until the root signature is serialized.
D3D12_ROOT_PARAMETER table(const std::vector<D3D12_DESCRIPTOR_RANGE>& ranges) {
  D3D12_ROOT_PARAMETER p{};
  p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  p.DescriptorTable = {static_cast<UINT>(ranges.size()), ranges.data()};
  p.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  return p;
}

// Maps count registers from base upward to consecutive table slots from offset upward. The offset
// is summed in 64 bits and narrowed here, so it must be non-negative and fit a UINT.
D3D12_DESCRIPTOR_RANGE range(D3D12_DESCRIPTOR_RANGE_TYPE type, UINT count, UINT base, UINT space, std::int64_t offset) {
  return {type, count, base, space, static_cast<UINT>(offset)};
}

D3D12_STATIC_SAMPLER_DESC sampler(UINT shaderRegister, D3D12_FILTER filter, UINT anisotropy) {
  D3D12_STATIC_SAMPLER_DESC s{};
  s.Filter = filter;
  s.AddressU = s.AddressV = s.AddressW = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  s.MipLODBias = 0.0f;
  // Has an effect only with an anisotropic filter; the linear sampler passes 1.
  s.MaxAnisotropy = anisotropy;
  s.ComparisonFunc = D3D12_COMPARISON_FUNC_ALWAYS;
  s.BorderColor = D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK;
  s.MinLOD = 0.0f;
  s.MaxLOD = D3D12_FLOAT32_MAX;
  s.ShaderRegister = shaderRegister;
  s.RegisterSpace = 0;
  s.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  return s;
}

}  // namespace compute_pipeline_local
}  // namespace

// The base shifts the ranges that follow the fixed slots at the front of tables A and B. Offsets
// count from the start of their own table, so equal offsets in two tables mean the same heap slot
// only if both are bound at the same place.
ComPtr<ID3DBlob> buildRootSignature(std::int32_t base) {
  constexpr auto SRV = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  constexpr auto UAV = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  const std::int64_t B = base;
  // With a base of 100, the second range puts u18 to u23 at slots 100 to 105.
  const std::vector<D3D12_DESCRIPTOR_RANGE> tableA{
      compute_pipeline_local::range(UAV, 1, 0, 0, 0),           compute_pipeline_local::range(UAV, 6, 18, 0, B),          compute_pipeline_local::range(SRV, 1, 27, 0, B + 11),
      compute_pipeline_local::range(SRV, 1, 28, 0, B + 12),     compute_pipeline_local::range(SRV, 1, 29, 0, B + 13),     compute_pipeline_local::range(SRV, 1, 30, 0, B + 14),
      compute_pipeline_local::range(UAV, 1, 24, 0, B + 15),     compute_pipeline_local::range(SRV, 1, 31, 0, B + 16),     compute_pipeline_local::range(UAV, 1, 25, 0, B + 17),
      compute_pipeline_local::range(UAV, 1, 26, 0, B + 18),     compute_pipeline_local::range(UAV, 1, 27, 0, B + 19),     compute_pipeline_local::range(SRV, 1, 32, 0, B + 20),
      compute_pipeline_local::range(UAV, 1, 28, 0, B + 117),    compute_pipeline_local::range(SRV, 2, 33, 0, B + 16510),
  };
  // The large ranges follow one another: 16384 slots from base + 117 end where base + 16501
  // begins, and the six after that end at base + 16507. Changing a count therefore means moving
  // every later offset, here and wherever the descriptors are written.
  const std::vector<D3D12_DESCRIPTOR_RANGE> tableB{
      compute_pipeline_local::range(SRV, 6, 16, 0, 0),           compute_pipeline_local::range(SRV, 2, 24, 0, 13),          compute_pipeline_local::range(SRV, 1, 26, 0, B + 9),
      compute_pipeline_local::range(SRV, 96, 0, 1, B + 20),      compute_pipeline_local::range(SRV, 16384, 0, 2, B + 117),  compute_pipeline_local::range(SRV, 6, 0, 3, B + 16501),
      compute_pipeline_local::range(UAV, 1, 0, 3, B + 16507),
  };
  // Registers u8 to u14 at slots 0 to 6, independent of the base.
  const std::vector<D3D12_DESCRIPTOR_RANGE> tableC{compute_pipeline_local::range(UAV, 7, 8, 0, 0)};

  constexpr auto rSRV = D3D12_ROOT_PARAMETER_TYPE_SRV;
  constexpr auto rUAV = D3D12_ROOT_PARAMETER_TYPE_UAV;
  constexpr auto rCBV = D3D12_ROOT_PARAMETER_TYPE_CBV;
  D3D12_ROOT_PARAMETER constants{};
  constants.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // Register b2, space 0, one 32-bit value.
  constants.Constants = {2, 0, 1};
  constants.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  // The position in this array is the root parameter index that command lists bind by, so a new
  // entry in the middle renumbers all that follow. The layout is also full: 30 root descriptors at
  // 2 DWORDs, 3 tables and 1 constant at 1 each make 64, the D3D12 limit. Anything more has to go
  // into a table.
  const std::array<D3D12_ROOT_PARAMETER, 34> parameters{
      compute_pipeline_local::rootView(rSRV, 0),  compute_pipeline_local::rootView(rSRV, 1),  compute_pipeline_local::rootView(rSRV, 2),  compute_pipeline_local::rootView(rSRV, 3),  compute_pipeline_local::rootView(rSRV, 4),
      compute_pipeline_local::table(tableA),      compute_pipeline_local::rootView(rCBV, 0),  compute_pipeline_local::rootView(rSRV, 5),  compute_pipeline_local::rootView(rSRV, 6),  compute_pipeline_local::rootView(rSRV, 7),
      compute_pipeline_local::rootView(rSRV, 8),  compute_pipeline_local::rootView(rSRV, 9),  compute_pipeline_local::rootView(rUAV, 1),  compute_pipeline_local::rootView(rUAV, 2),  compute_pipeline_local::rootView(rCBV, 1),
      compute_pipeline_local::rootView(rSRV, 10), compute_pipeline_local::rootView(rSRV, 11), compute_pipeline_local::rootView(rSRV, 12), compute_pipeline_local::rootView(rSRV, 13), compute_pipeline_local::rootView(rSRV, 14),
      compute_pipeline_local::rootView(rSRV, 15), compute_pipeline_local::rootView(rUAV, 3),  compute_pipeline_local::rootView(rUAV, 4),  constants,          compute_pipeline_local::rootView(rUAV, 5),
      compute_pipeline_local::rootView(rUAV, 6),  compute_pipeline_local::rootView(rUAV, 7),  compute_pipeline_local::table(tableB),      compute_pipeline_local::table(tableC),      compute_pipeline_local::rootView(rSRV, 22),
      compute_pipeline_local::rootView(rUAV, 15), compute_pipeline_local::rootView(rSRV, 23), compute_pipeline_local::rootView(rUAV, 16), compute_pipeline_local::rootView(rUAV, 17),
  };
  // Register s0 is trilinear and s1 anisotropic with up to 16 samples; static samplers take no
  // root space.
  const std::array<D3D12_STATIC_SAMPLER_DESC, 2> samplers{compute_pipeline_local::sampler(0, D3D12_FILTER_MIN_MAG_MIP_LINEAR, 1),
                                                          compute_pipeline_local::sampler(1, D3D12_FILTER_ANISOTROPIC, 16)};
  D3D12_ROOT_SIGNATURE_DESC desc{};
  desc.NumParameters = static_cast<UINT>(parameters.size());
  desc.pParameters = parameters.data();
  desc.NumStaticSamplers = static_cast<UINT>(samplers.size());
  desc.pStaticSamplers = samplers.data();
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  ComPtr<ID3DBlob> blob, error;
  // Under version 1.0 descriptors count as volatile, so table slots may still be filled after the
  // table is set, up to the time the commands execute.
  const HRESULT hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, blob.GetAddressOf(), error.GetAddressOf());
  throwIfFailed(hr, "Serialize root signature");
  return blob;
}

// The serialized bytes identify the layout, so two calls with the same base ask the registry for
// the same signature.
ComPtr<ID3D12RootSignature> sharedRootSignature(ID3D12Device* device, std::int32_t descriptorBase) {
  const ComPtr<ID3DBlob> blob = buildRootSignature(descriptorBase);
  const auto* bytes = static_cast<const unsigned char*>(blob->GetBufferPointer());
  // Without a shared object from the registry, the caller gets one of its own, created below.
  if (ComPtr<ID3D12RootSignature> shared =
          PipelineRegistry::instance().rootSignatureFor(device, {bytes, bytes + blob->GetBufferSize()})) {
    return shared;
  }
  ComPtr<ID3D12RootSignature> created;
  throwIfFailed(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                            IID_PPV_ARGS(created.GetAddressOf())),
                "Root signature");
  return created;
}

// The root signature must match the registers the kernel uses, or the device refuses the pipeline.
ComPtr<ID3D12PipelineState> compileComputePipeline(ID3D12Device* device, ID3D12RootSignature* rootSignature,
                                                   const std::filesystem::path& kernelPath) {
  const std::string name = kernelPath.string();
  if (!device || !rootSignature) throw std::runtime_error("No device to compile the compute shader " + name);
  std::string bytes;
  try {
    // Any read failure, whatever its cause, becomes one message that names the kernel file.
    bytes = platform::readFile(kernelPath, compute_pipeline_local::kMaxKernelFileBytes);
  } catch (const std::exception&) {
    throw std::runtime_error("Cannot open compute shader " + name);
  }
  if (bytes.empty()) throw std::runtime_error("Compute shader is empty: " + name);

  D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
  desc.pRootSignature = rootSignature;
  // The description points into bytes, which therefore has to outlive both the cache lookup and
  // the compile.
  desc.CS = {bytes.data(), bytes.size()};
  desc.NodeMask = 0;
  desc.CachedPSO = {nullptr, 0};
  desc.Flags = D3D12_PIPELINE_STATE_FLAG_NONE;

  // The pipeline cache, when one is open for this device and root signature.
  PipelineRegistry& registry = PipelineRegistry::instance();
  const PipelineRegistry::CacheAccess cache = registry.cacheFor(device, rootSignature, kernelPath, bytes);
  if (cache.library) {
    ComPtr<ID3D12PipelineState> cached;
    // A library refuses a name it does not hold or a description that differs from the stored one.
    // Such a miss is no error; the code goes on to compile.
    if (cache.library->LoadComputePipeline(cache.entryName.c_str(), &desc, IID_PPV_ARGS(cached.GetAddressOf())) >= 0) {
      registry.countCacheHit();
      return cached;
    }
  }

  ComPtr<ID3D12PipelineState> pipeline;
  compilesInFlight.fetch_add(1);
  const HRESULT hr = device->CreateComputePipelineState(&desc, IID_PPV_ARGS(pipeline.GetAddressOf()));
  // Lowered before the result is checked, so a failed compile that throws below does not leave the
  // count raised.
  compilesInFlight.fetch_sub(1);
  // The device refuses bytecode it cannot run with E_INVALIDARG (everything else it was given is the
  // program's own): the kernel file is damaged, which is the installation's fault, not the GPU's.
  if (hr == E_INVALIDARG)
    throw PlayerFilesError("Compute shader is damaged: " + name + " (Compute pipeline HRESULT=" + hresultDecimal(hr) + ")");
  throwIfFailed(hr, "Compute pipeline");
  // Reached only after a successful compile, so no failed pipeline is handed over for storage.
  if (cache.library) registry.storeCompiled(cache, pipeline.Get());
  return pipeline;
}

}  // namespace gpu
