/*
 * Runs the NRD RELAX diffuse and specular denoiser on D3D12. create builds the NRD instance, its
 * texture pools, the textures shared with the renderer, and a root signature and pipeline for each
 * NRD pipeline. For a frame the renderer calls transitionInputs, writes the input textures, then
 * calls dispatch, which records NRD's passes and leaves the outputs readable. Each texture carries
 * its tracked state, and barriers are derived from it. dispatch also keeps the last matrices,
 * jitter and rectangle, which the next frame needs for its history.
 */
#include "denoise/nrd_denoiser.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "platform/vendor/nrd/nrd.h"

namespace {
namespace nrd_denoiser_local {

// dispatch fills this heap and the constant buffer from their start on every call. The GPU must
// therefore have finished the previous dispatch before the next one is recorded.
constexpr std::uint32_t kHeapDescriptors = 8192;
// 2 MiB, which is 8192 blocks of the 256 bytes below.
constexpr std::uint64_t kConstantBytes = 0x200000;
// D3D12 requires constant buffer addresses to be multiples of 256.
constexpr std::uint64_t kConstantAlignment = 256;
constexpr nrd::Identifier kIdentifier = 0;
constexpr float kDenoisingRange = 5000.0f;

// Indexed like Impl::textures, so the order must match textureOf: 0 motion, 1 normal and
// roughness, 2 view depth, 3 and 4 noisy diffuse and specular, 5 and 6 their denoised outputs. NRD
// does not see 7 and 8; they only pass between the renderer's own shaders.
constexpr std::array<DXGI_FORMAT, 9> kProgramFormats = {
    DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R10G10B10A2_UNORM,  DXGI_FORMAT_R32_FLOAT,
    DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT,
    DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT};

// The library's formats, in its order, as the DXGI formats of the same layout.
constexpr std::array<DXGI_FORMAT, static_cast<std::size_t>(nrd::Format::MAX_NUM)> kFormats = {
    DXGI_FORMAT_R8_UNORM,           DXGI_FORMAT_R8_SNORM,           DXGI_FORMAT_R8_UINT,
    DXGI_FORMAT_R8_SINT,            DXGI_FORMAT_R8G8_UNORM,         DXGI_FORMAT_R8G8_SNORM,
    DXGI_FORMAT_R8G8_UINT,          DXGI_FORMAT_R8G8_SINT,          DXGI_FORMAT_R8G8B8A8_UNORM,
    DXGI_FORMAT_R8G8B8A8_SNORM,     DXGI_FORMAT_R8G8B8A8_UINT,      DXGI_FORMAT_R8G8B8A8_SINT,
    DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, DXGI_FORMAT_R16_UNORM,         DXGI_FORMAT_R16_SNORM,
    DXGI_FORMAT_R16_UINT,           DXGI_FORMAT_R16_SINT,           DXGI_FORMAT_R16_FLOAT,
    DXGI_FORMAT_R16G16_UNORM,       DXGI_FORMAT_R16G16_SNORM,       DXGI_FORMAT_R16G16_UINT,
    DXGI_FORMAT_R16G16_SINT,        DXGI_FORMAT_R16G16_FLOAT,       DXGI_FORMAT_R16G16B16A16_UNORM,
    DXGI_FORMAT_R16G16B16A16_SNORM, DXGI_FORMAT_R16G16B16A16_UINT,  DXGI_FORMAT_R16G16B16A16_SINT,
    DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R32_UINT,           DXGI_FORMAT_R32_SINT,
    DXGI_FORMAT_R32_FLOAT,          DXGI_FORMAT_R32G32_UINT,        DXGI_FORMAT_R32G32_SINT,
    DXGI_FORMAT_R32G32_FLOAT,       DXGI_FORMAT_R32G32B32_UINT,     DXGI_FORMAT_R32G32B32_SINT,
    DXGI_FORMAT_R32G32B32_FLOAT,    DXGI_FORMAT_R32G32B32A32_UINT,  DXGI_FORMAT_R32G32B32A32_SINT,
    DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R10G10B10A2_UNORM,  DXGI_FORMAT_R10G10B10A2_UINT,
    DXGI_FORMAT_R11G11B10_FLOAT,    DXGI_FORMAT_R9G9B9E5_SHAREDEXP};

// Both overloads turn a failure into an exception that names the step, so create and dispatch need
// no error paths of their own.
void check(HRESULT hr, const char* step) {
  if (FAILED(hr)) throw std::runtime_error(std::string(step) + " HRESULT=" + gpu::hresultDecimal(hr));
}

void check(nrd::Result result, const char* step) {
  if (result != nrd::Result::SUCCESS) {
    throw std::runtime_error(std::string(step) + " NRD=" + platform::formatUInt(static_cast<std::uint32_t>(result)));
  }
}

struct Texture {
  ComPtr<ID3D12Resource> resource;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  // The state after the barriers recorded so far, not what the GPU has reached. Command lists must
  // run in the order they were recorded, and a barrier placed elsewhere would make this value
  // wrong.
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
};

D3D12_RESOURCE_BARRIER transitionBarrier(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b.Transition = {resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, before, after};
  return b;
}

// Moves a texture into a state, with a barrier only when its tracked state differs.
void moveTo(ID3D12GraphicsCommandList* list, Texture& t, D3D12_RESOURCE_STATES state) {
  // An empty texture is skipped, and so is one already in the state, because D3D12 rejects a
  // transition whose two states are equal.
  if (!t.resource || t.state == state) return;
  const D3D12_RESOURCE_BARRIER b = transitionBarrier(t.resource.Get(), t.state, state);
  list->ResourceBarrier(1, &b);
  t.state = state;
}

D3D12_SHADER_RESOURCE_VIEW_DESC readView(DXGI_FORMAT format) {
  D3D12_SHADER_RESOURCE_VIEW_DESC d{};
  d.Format = format;
  d.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  d.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  // One mip level, as createTexture makes them.
  d.Texture2D.MipLevels = 1;
  return d;
}

D3D12_UNORDERED_ACCESS_VIEW_DESC writeView(DXGI_FORMAT format) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC d{};
  d.Format = format;
  d.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  return d;
}

}  // namespace nrd_denoiser_local
}  // namespace

struct NrdDenoiser::Impl {
  ComPtr<ID3D12Device> device;
  nrd::Instance* instance = nullptr;
  nrd::RelaxSettings settings;
  std::uint32_t width = 0, height = 0;
  std::uint32_t descriptorIncrement = 0;
  // A width of 0 means that no rectangle has been dispatched yet.
  std::uint32_t previousRectWidth = 0, previousRectHeight = 0;
  float fixedFrameDuration = 0.0f;
  std::array<nrd_denoiser_local::Texture, kProgramTextures> textures;
  std::vector<nrd_denoiser_local::Texture> permanentPool, transientPool;
  std::vector<ComPtr<ID3D12RootSignature>> rootSignatures;
  std::vector<ComPtr<ID3D12PipelineState>> pipelines;
  ComPtr<ID3D12DescriptorHeap> heap;
  ComPtr<ID3D12Resource> constants;
  unsigned char* mappedConstants = nullptr;
  std::uint32_t frameIndex = 0;
  // Acted on by the next dispatch, which then starts again at frame 0.
  bool resetRequested = false;
  // While this is true both pools are empty, and a pass that names a pool texture throws in
  // textureOf.
  bool poolsReleased = false;
  float previousWorldToView[16] = {};
  float previousViewToClip[16] = {};
  nrd::CommonSettings previousCommon;

  ~Impl() {
    // The body runs before the members are destroyed, so the buffer still exists here. Both tests
    // matter when create throws halfway and the map or the instance was not made yet.
    if (mappedConstants) constants->Unmap(0, nullptr);
    if (instance) nrd::DestroyInstance(*instance);
  }

  nrd_denoiser_local::Texture createTexture(DXGI_FORMAT format, std::uint32_t w, std::uint32_t h) {
    nrd_denoiser_local::Texture t;
    t.format = format;
    const D3D12_HEAP_PROPERTIES heapProps = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    // NRD may bind a texture for reading in one pass and writing in another, so all of them allow
    // unordered access.
    const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(format, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    nrd_denoiser_local::check(
        device->CreateCommittedResource(&heapProps, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                        IID_PPV_ARGS(t.resource.GetAddressOf())),
        "NRD texture");
    t.resource->SetName(u"NRD texture");
    return t;
  }

  std::vector<nrd_denoiser_local::Texture> createPool(const nrd::TextureDesc* entries, std::uint32_t count) {
    std::vector<nrd_denoiser_local::Texture> pool;
    pool.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto format = static_cast<std::uint32_t>(entries[i].format);
      // The format number comes from the library and indexes kFormats, so an unknown one is
      // refused before the lookup.
      if (format >= nrd_denoiser_local::kFormats.size()) throw std::runtime_error("Unsupported NRD texture format");
      // A factor of 0 is taken as 1. Sizes round up: a width of 1921 with factor 2 gives (1921 +
      // 1) / 2 = 961, so the last column is still covered.
      const std::uint32_t factor = std::max<std::uint32_t>(1, entries[i].downsampleFactor);
      pool.push_back(createTexture(nrd_denoiser_local::kFormats[format], (width + factor - 1) / factor,
                                   (height + factor - 1) / factor));
    }
    return pool;
  }

  void createPools() {
    // Needs the instance and the full size, so create calls this after both are set;
    // ensureTexturePools calls it again after a release.
    const nrd::InstanceDesc& desc = nrd::GetInstanceDesc(*instance);
    permanentPool = createPool(desc.permanentPool, desc.permanentPoolSize);
    transientPool = createPool(desc.transientPool, desc.transientPoolSize);
  }

  void createPipelines() {
    const nrd::InstanceDesc& desc = nrd::GetInstanceDesc(*instance);
    // The same static samplers go into each root signature, at consecutive registers from the base
    // that the library gives.
    std::vector<D3D12_STATIC_SAMPLER_DESC> samplers(desc.samplersNum);
    for (std::uint32_t i = 0; i < desc.samplersNum; ++i) {
      D3D12_STATIC_SAMPLER_DESC& s = samplers[i];
      // Any sampler other than the linear one becomes a point sampler.
      s.Filter = desc.samplers[i] == nrd::Sampler::LINEAR_CLAMP ? D3D12_FILTER_MIN_MAG_MIP_LINEAR : D3D12_FILTER_MIN_MAG_MIP_POINT;
      s.AddressU = s.AddressV = s.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
      s.MipLODBias = 0.0f;
      s.MaxAnisotropy = 1;
      s.ComparisonFunc = D3D12_COMPARISON_FUNC_ALWAYS;
      s.MinLOD = 0.0f;
      s.MaxLOD = D3D12_FLOAT32_MAX;
      s.ShaderRegister = desc.samplersBaseRegisterIndex + i;
      s.RegisterSpace = desc.samplersSpaceIndex;
      s.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    }
    for (std::uint32_t p = 0; p < desc.pipelinesNum; ++p) {
      const nrd::PipelineDesc& pipeline = desc.pipelines[p];
      // The root parameters below keep pointers into this vector. It gets its full size at once
      // and must stay unchanged until the signature is serialized.
      std::vector<D3D12_DESCRIPTOR_RANGE> ranges(pipeline.resourceRangesNum);
      // Parameter 0 is the constant buffer and range r is parameter 1 + r. dispatch binds by the
      // same numbers.
      std::vector<D3D12_ROOT_PARAMETER> parameters(1 + pipeline.resourceRangesNum);
      parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
      parameters[0].Descriptor = {desc.constantBufferRegisterIndex, desc.constantBufferSpaceIndex};
      parameters[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
      for (std::uint32_t r = 0; r < pipeline.resourceRangesNum; ++r) {
        const nrd::ResourceRangeDesc& range = pipeline.resourceRanges[r];
        ranges[r].RangeType = range.descriptorType == nrd::DescriptorType::STORAGE_TEXTURE ? D3D12_DESCRIPTOR_RANGE_TYPE_UAV
                                                                                           : D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
        ranges[r].NumDescriptors = range.descriptorsNum;
        ranges[r].BaseShaderRegister = range.baseRegisterIndex;
        ranges[r].RegisterSpace = desc.resourcesSpaceIndex;
        // Each range has a table of its own, so it starts at offset 0; dispatch points the table
        // at the range's first descriptor.
        ranges[r].OffsetInDescriptorsFromTableStart = 0;
        parameters[1 + r].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        parameters[1 + r].DescriptorTable = {1, &ranges[r]};
        parameters[1 + r].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
      }
      D3D12_ROOT_SIGNATURE_DESC rootDesc{};
      rootDesc.NumParameters = static_cast<UINT>(parameters.size());
      rootDesc.pParameters = parameters.data();
      rootDesc.NumStaticSamplers = static_cast<UINT>(samplers.size());
      rootDesc.pStaticSamplers = samplers.data();
      ComPtr<ID3DBlob> blob, error;
      nrd_denoiser_local::check(D3D12SerializeRootSignature(&rootDesc, D3D_ROOT_SIGNATURE_VERSION_1_0,
                                                            blob.GetAddressOf(), error.GetAddressOf()),
                                "NRD root serialization");
      ComPtr<ID3D12RootSignature> root;
      nrd_denoiser_local::check(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                                            IID_PPV_ARGS(root.GetAddressOf())),
                                "NRD root");
      // A library built without DXIL shaders gives no bytecode, and this says so more clearly than
      // a failed pipeline creation would.
      if (!pipeline.computeShaderDXIL.bytecode || pipeline.computeShaderDXIL.size == 0) throw std::runtime_error("NRD DXIL missing");
      D3D12_COMPUTE_PIPELINE_STATE_DESC pso{};
      pso.pRootSignature = root.Get();
      pso.CS = {pipeline.computeShaderDXIL.bytecode, static_cast<SIZE_T>(pipeline.computeShaderDXIL.size)};
      ComPtr<ID3D12PipelineState> state;
      nrd_denoiser_local::check(device->CreateComputePipelineState(&pso, IID_PPV_ARGS(state.GetAddressOf())),
                                "NRD pipeline");
      // Both vectors grow in the library's order, so its pipelineIndex indexes them directly in
      // dispatch.
      rootSignatures.push_back(std::move(root));
      pipelines.push_back(std::move(state));
    }
  }

  // The texture a pass resource names; throws for a resource this program does not provide.
  nrd_denoiser_local::Texture& textureOf(const nrd::ResourceDesc& r) {
    switch (r.type) {
      case nrd::ResourceType::IN_MV: return textures[0];
      case nrd::ResourceType::IN_NORMAL_ROUGHNESS: return textures[1];
      case nrd::ResourceType::IN_VIEWZ: return textures[2];
      case nrd::ResourceType::IN_DIFF_RADIANCE_HITDIST: return textures[3];
      case nrd::ResourceType::IN_SPEC_RADIANCE_HITDIST: return textures[4];
      case nrd::ResourceType::OUT_DIFF_RADIANCE_HITDIST: return textures[5];
      case nrd::ResourceType::OUT_SPEC_RADIANCE_HITDIST: return textures[6];
      case nrd::ResourceType::TRANSIENT_POOL:
        // An index outside the pool leaves the switch and throws below. That also happens for each
        // pool texture after releaseTexturePools, so ensureTexturePools has to come before
        // dispatch.
        if (r.indexInPool < transientPool.size()) return transientPool[r.indexInPool];
        break;
      case nrd::ResourceType::PERMANENT_POOL:
        if (r.indexInPool < permanentPool.size()) return permanentPool[r.indexInPool];
        break;
      default:
        break;
    }
    throw std::runtime_error(std::string("Unmapped NRD resource: ") + nrd::GetResourceTypeString(r.type));
  }

  D3D12_CPU_DESCRIPTOR_HANDLE cpuDescriptor(std::uint32_t index) const {
    // The index is widened before the multiplication, so the byte offset is computed in the width
    // of the handle.
    return {heap->GetCPUDescriptorHandleForHeapStart().ptr + SIZE_T{index} * descriptorIncrement};
  }
  D3D12_GPU_DESCRIPTOR_HANDLE gpuDescriptor(std::uint32_t index) const {
    return {heap->GetGPUDescriptorHandleForHeapStart().ptr + UINT64{index} * descriptorIncrement};
  }
};

NrdDenoiser::NrdDenoiser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NrdDenoiser::~NrdDenoiser() = default;

void deleteNrdDenoiser(NrdDenoiser* denoiser) { delete denoiser; }

NrdDenoiserPtr NrdDenoiser::create(ID3D12Device* device, std::uint32_t width, std::uint32_t height, float fixedFrameDuration) {
  // Impl owns everything made from here on, so an exception in a later step frees what the earlier
  // ones created.
  auto impl = std::make_unique<Impl>();
  impl->device = device;
  // Comparisons with NaN are false and would let it through the range tests, hence the isfinite
  // test.
  if (!std::isfinite(fixedFrameDuration) || fixedFrameDuration < 0.0f || fixedFrameDuration > 1000.0f) {
    throw std::runtime_error("Invalid NRD fixed frame duration");
  }
  // NRD takes sizes as 16-bit numbers, and dispatch casts to them, so a larger size would be cut
  // off there.
  if (width == 0 || height == 0 || width > 65535 || height > 65535) throw std::runtime_error("Invalid NRD dimensions");
  impl->width = width;
  impl->height = height;
  impl->fixedFrameDuration = fixedFrameDuration;

  const nrd::LibraryDesc& library = nrd::GetLibraryDesc();
  // The encodings are fixed when the library is built. Normals are shared in an R10G10B10A2
  // texture with linear roughness, so a library with other encodings would read them wrongly.
  if (library.normalEncoding != nrd::NormalEncoding::R10_G10_B10_A2_UNORM ||
      library.roughnessEncoding != nrd::RoughnessEncoding::LINEAR) {
    throw std::runtime_error("NRD encoding does not match shader configuration");
  }
  const nrd::DenoiserDesc denoiser{nrd_denoiser_local::kIdentifier, nrd::Denoiser::RELAX_DIFFUSE_SPECULAR};
  nrd::InstanceCreationDesc creation;
  creation.denoisers = &denoiser;
  creation.denoisersNum = 1;
  nrd_denoiser_local::check(nrd::CreateInstance(creation, impl->instance), "Create NRD");

  nrd::RelaxSettings& s = impl->settings;
  // The normal history spans up to 16 frames and the fast one 3.
  s.diffuseMaxAccumulatedFrameNum = 16;
  s.specularMaxAccumulatedFrameNum = 16;
  s.diffuseMaxFastAccumulatedFrameNum = 3;
  s.specularMaxFastAccumulatedFrameNum = 3;
  s.hitDistanceReconstructionMode = nrd::HitDistanceReconstructionMode::AREA_5X5;
  s.diffusePrepassBlurRadius = 0.0f;
  s.specularPrepassBlurRadius = 0.0f;
  nrd_denoiser_local::check(nrd::SetDenoiserSettings(*impl->instance, nrd_denoiser_local::kIdentifier, &s),
                            "NRD RELAX settings");

  // The order matters: the pools and pipelines are read from the instance created above, and the
  // pools also need the size.
  impl->createPools();
  for (std::uint32_t i = 0; i < kProgramTextures; ++i)
    impl->textures[i] = impl->createTexture(nrd_denoiser_local::kProgramFormats[i], width, height);
  impl->createPipelines();

  // The heap must be shader visible because dispatch binds it to the command list.
  const D3D12_DESCRIPTOR_HEAP_DESC heapDesc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV,
                                            nrd_denoiser_local::kHeapDescriptors,
                                            D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  nrd_denoiser_local::check(device->CreateDescriptorHeap(&heapDesc, IID_PPV_ARGS(impl->heap.GetAddressOf())),
                            "NRD descriptor heap");
  impl->descriptorIncrement = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  const D3D12_HEAP_PROPERTIES upload = d3d12::heapProperties(D3D12_HEAP_TYPE_UPLOAD);
  const D3D12_RESOURCE_DESC bufferDesc = d3d12::bufferDesc(nrd_denoiser_local::kConstantBytes);
  nrd_denoiser_local::check(
      device->CreateCommittedResource(&upload, D3D12_HEAP_FLAG_NONE, &bufferDesc, D3D12_RESOURCE_STATE_GENERIC_READ,
                                      nullptr, IID_PPV_ARGS(impl->constants.GetAddressOf())),
      "NRD constants");
  impl->constants->SetName(u"NRD constants");
  void* mapped = nullptr;
  nrd_denoiser_local::check(impl->constants->Map(0, nullptr, &mapped), "NRD constant map");
  // The buffer stays mapped until Impl is destroyed, so dispatch copies constants straight into
  // it.
  impl->mappedConstants = static_cast<unsigned char*>(mapped);

  platform::writeLogLine("NRD " + platform::formatUInt(library.versionMajor) + "." + platform::formatUInt(library.versionMinor) +
                         " RELAX_DIFFUSE_SPECULAR pipelines=" + platform::formatUInt(impl->pipelines.size()) +
                         " permanent=" + platform::formatUInt(impl->permanentPool.size()) +
                         " transient=" + platform::formatUInt(impl->transientPool.size()));
  return NrdDenoiserPtr(new NrdDenoiser(std::move(impl)), &deleteNrdDenoiser);
}

void NrdDenoiser::dispatch(ID3D12GraphicsCommandList* list, const float worldToView[16], const float viewToClip[16],
                           const float cameraJitter[2], bool reset, std::uint32_t rectWidth, std::uint32_t rectHeight) {
  Impl& d = *impl_;
  // A zero in either dimension selects the full texture size for both.
  if (rectWidth == 0 || rectHeight == 0) {
    rectWidth = d.width;
    rectHeight = d.height;
  }
  if (rectWidth > d.width || rectHeight > d.height) throw std::runtime_error("NRD rectangle exceeds its resources");
  const bool hadRectangle = d.previousRectWidth != 0;
  // Without an earlier rectangle the current one stands in for it, so the first frame shows no
  // change of size.
  const std::uint32_t lastWidth = hadRectangle ? d.previousRectWidth : rectWidth;
  const std::uint32_t lastHeight = hadRectangle ? d.previousRectHeight : rectHeight;
  // History of another rectangle does not line up with the new one, so a change of size restarts
  // accumulation.
  if (hadRectangle && (lastWidth != rectWidth || lastHeight != rectHeight)) reset = true;
  d.previousRectWidth = rectWidth;
  d.previousRectHeight = rectHeight;
  // Returning to frame 0 makes this call a first frame, which clears the history instead of just
  // restarting it.
  if (d.resetRequested) d.frameIndex = 0;

  const bool first = d.frameIndex == 0;
  nrd::CommonSettings c;
  std::memcpy(c.viewToClipMatrix, viewToClip, sizeof(c.viewToClipMatrix));
  std::memcpy(c.worldToViewMatrix, worldToView, sizeof(c.worldToViewMatrix));
  // A first frame has no past camera, so the current matrices and jitter are given as the previous
  // ones, which means no camera movement.
  std::memcpy(c.viewToClipMatrixPrev, first ? viewToClip : d.previousViewToClip, sizeof(c.viewToClipMatrixPrev));
  std::memcpy(c.worldToViewMatrixPrev, first ? worldToView : d.previousWorldToView, sizeof(c.worldToViewMatrixPrev));
  c.isMotionVectorInWorldSpace = true;
  c.cameraJitter[0] = cameraJitter[0];
  c.cameraJitter[1] = cameraJitter[1];
  c.cameraJitterPrev[0] = first ? cameraJitter[0] : d.previousCommon.cameraJitter[0];
  c.cameraJitterPrev[1] = first ? cameraJitter[1] : d.previousCommon.cameraJitter[1];
  // The textures keep their size for the denoiser's life, so the previous size equals the current
  // one. Only the rectangle inside them can change.
  c.resourceSize[0] = c.resourceSizePrev[0] = static_cast<std::uint16_t>(d.width);
  c.resourceSize[1] = c.resourceSizePrev[1] = static_cast<std::uint16_t>(d.height);
  c.rectSize[0] = static_cast<std::uint16_t>(rectWidth);
  c.rectSize[1] = static_cast<std::uint16_t>(rectHeight);
  c.rectSizePrev[0] = static_cast<std::uint16_t>(lastWidth);
  c.rectSizePrev[1] = static_cast<std::uint16_t>(lastHeight);
  c.viewZScale = 1.0f;
  c.timeDeltaBetweenFrames = d.fixedFrameDuration;
  c.denoisingRange = nrd_denoiser_local::kDenoisingRange;
  c.frameIndex = d.frameIndex;
  // A first frame outranks a reset: it also clears the history textures, whose contents are
  // undefined after they are created.
  c.accumulationMode = first   ? nrd::AccumulationMode::CLEAR_AND_RESTART
                       : reset ? nrd::AccumulationMode::RESTART
                               : nrd::AccumulationMode::CONTINUE;
  nrd_denoiser_local::check(nrd::SetCommonSettings(*d.instance, c), "NRD common settings");

  const nrd::DispatchDesc* passes = nullptr;
  std::uint32_t passCount = 0;
  nrd_denoiser_local::check(
      nrd::GetComputeDispatches(*d.instance, &nrd_denoiser_local::kIdentifier, 1, passes, passCount), "NRD dispatches");
  ID3D12DescriptorHeap* heaps[] = {d.heap.Get()};
  // This replaces the heaps bound to the list, so the caller must bind its own again before it
  // uses its descriptor tables.
  list->SetDescriptorHeaps(1, heaps);

  const nrd::InstanceDesc& desc = nrd::GetInstanceDesc(*d.instance);
  const D3D12_GPU_VIRTUAL_ADDRESS constantBase = d.constants->GetGPUVirtualAddress();
  std::uint64_t offset = 0;
  std::uint32_t descriptor = 0;
  for (std::uint32_t p = 0; p < passCount; ++p) {
    const nrd::DispatchDesc& pass = passes[p];
    const nrd::PipelineDesc& pipeline = desc.pipelines[pass.pipelineIndex];
    list->SetComputeRootSignature(d.rootSignatures[pass.pipelineIndex].Get());
    list->SetPipelineState(d.pipelines[pass.pipelineIndex].Get());
    // Rounds up to whole blocks of 256: 300 bytes give (300 + 255) / 256 = 2 blocks, or 512 bytes,
    // and 0 stays 0. Each offset is thus a valid constant buffer address.
    const std::uint64_t size =
        (std::uint64_t{pass.constantBufferDataSize} + nrd_denoiser_local::kConstantAlignment - 1) /
        nrd_denoiser_local::kConstantAlignment * nrd_denoiser_local::kConstantAlignment;
    // Tested before anything of this pass is written, so neither the mapped buffer nor the heap is
    // overrun. A throw leaves a partly recorded command list, which the caller must not execute.
    if (offset + size > nrd_denoiser_local::kConstantBytes ||
        std::uint64_t{descriptor} + pass.resourcesNum > nrd_denoiser_local::kHeapDescriptors) {
      throw std::runtime_error("NRD frame arena exceeded");
    }
    if (pass.constantBufferDataSize > 0) std::memcpy(d.mappedConstants + offset, pass.constantBufferData, pass.constantBufferDataSize);
    list->SetComputeRootConstantBufferView(0, constantBase + offset);
    offset += size;

    // Counts the pass resources used up over all ranges. The library lists them flat, in the order
    // of the pipeline's ranges.
    std::uint32_t written = 0;
    for (std::uint32_t r = 0; r < pipeline.resourceRangesNum; ++r) {
      const nrd::ResourceRangeDesc& range = pipeline.resourceRanges[r];
      // The table is set before its descriptors are written. It points to the next free slot, and
      // the loop below fills the slots from there without gaps.
      list->SetComputeRootDescriptorTable(1 + r, d.gpuDescriptor(descriptor));
      for (std::uint32_t i = 0; i < range.descriptorsNum; ++i) {
        if (written >= pass.resourcesNum) throw std::runtime_error("NRD dispatch resources mismatch");
        const nrd::ResourceDesc& resource = pass.resources[written];
        nrd_denoiser_local::Texture& t = d.textureOf(resource);
        // The range decided the table's type in the root signature, so a resource of the other
        // type would put the wrong kind of view in it.
        if (resource.descriptorType != range.descriptorType) throw std::runtime_error("NRD descriptor range mismatch");
        if (descriptor >= nrd_denoiser_local::kHeapDescriptors) throw std::runtime_error("NRD frame arena exceeded");
        if (range.descriptorType == nrd::DescriptorType::STORAGE_TEXTURE) {
          // The barrier is recorded ahead of this pass's Dispatch. A texture that the previous
          // pass wrote and this one reads changes state here.
          nrd_denoiser_local::moveTo(list, t, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
          const D3D12_UNORDERED_ACCESS_VIEW_DESC view = nrd_denoiser_local::writeView(t.format);
          d.device->CreateUnorderedAccessView(t.resource.Get(), nullptr, &view, d.cpuDescriptor(descriptor));
        } else {
          nrd_denoiser_local::moveTo(list, t, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
          const D3D12_SHADER_RESOURCE_VIEW_DESC view = nrd_denoiser_local::readView(t.format);
          d.device->CreateShaderResourceView(t.resource.Get(), &view, d.cpuDescriptor(descriptor));
        }
        ++descriptor;
        ++written;
      }
    }
    // Leftover resources mean that the pass and its pipeline disagree, just as too few do above.
    if (written != pass.resourcesNum) throw std::runtime_error("NRD dispatch resources mismatch");
    list->Dispatch(pass.gridWidth, pass.gridHeight, 1);
    D3D12_RESOURCE_BARRIER uav{};
    uav.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    // A null resource makes the barrier cover all unordered access. It is needed because moveTo
    // records nothing for a texture that stays writable from one pass to the next, and the next
    // pass must see the finished writes.
    uav.UAV.pResource = nullptr;
    list->ResourceBarrier(1, &uav);
  }
  // The textures from 5 on, which are the two outputs and the renderer's own 7 and 8, are left
  // readable for the shader that follows.
  for (std::uint32_t i = 5; i < kProgramTextures; ++i)
    nrd_denoiser_local::moveTo(list, d.textures[i], D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  // The history values change only once all passes are recorded, so a call that throws earlier
  // keeps the matrices of the last complete frame.
  std::memcpy(d.previousWorldToView, worldToView, sizeof(d.previousWorldToView));
  std::memcpy(d.previousViewToClip, viewToClip, sizeof(d.previousViewToClip));
  d.previousCommon = c;
  ++d.frameIndex;
  // Cleared at the end, so a reset request survives a call that throws.
  d.resetRequested = false;
}

void NrdDenoiser::transitionInputs(ID3D12GraphicsCommandList* list) {
  // The textures that the renderer writes itself. Outputs 5 and 6 are missing because NRD's passes
  // write them and dispatch moves them. Call this before the renderer's shaders write, since
  // dispatch leaves 7 and 8 readable.
  for (std::uint32_t i : {0u, 1u, 2u, 3u, 4u, 7u, 8u})
    nrd_denoiser_local::moveTo(list, impl_->textures[i], D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
}

void NrdDenoiser::bindToRendererHeap(D3D12_CPU_DESCRIPTOR_HANDLE firstRead, D3D12_CPU_DESCRIPTOR_HANDLE firstWrite, bool bypass) {
  Impl& d = *impl_;
  // With bypass the first two slots show the noisy inputs 3 and 4 instead of the outputs 5 and 6.
  // The slot layout is the same, so the reading shader need not change.
  const std::array<std::uint32_t, 4> reads = bypass ? std::array<std::uint32_t, 4>{3, 4, 7, 8} : std::array<std::uint32_t, 4>{5, 6, 7, 8};
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const nrd_denoiser_local::Texture& t = d.textures[reads[i]];
    const D3D12_SHADER_RESOURCE_VIEW_DESC view = nrd_denoiser_local::readView(t.format);
    // The step is valid in the caller's heap as long as that heap has the same descriptor type,
    // since the increment depends on the device and the type.
    d.device->CreateShaderResourceView(t.resource.Get(), &view, {firstRead.ptr + i * d.descriptorIncrement});
  }
  // The slots are packed: the first five match their texture numbers, then slot 5 holds texture 7
  // and slot 6 holds texture 8. The caller must provide room for seven.
  const std::array<std::uint32_t, 7> writes = {0, 1, 2, 3, 4, 7, 8};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const nrd_denoiser_local::Texture& t = d.textures[writes[i]];
    const D3D12_UNORDERED_ACCESS_VIEW_DESC view = nrd_denoiser_local::writeView(t.format);
    d.device->CreateUnorderedAccessView(t.resource.Get(), nullptr, &view, {firstWrite.ptr + i * d.descriptorIncrement});
  }
}

double NrdDenoiser::ensureTexturePools() {
  Impl& d = *impl_;
  // Costs nothing while the pools exist, so it can be called before each frame. The result is the
  // time spent in milliseconds.
  if (!d.poolsReleased) return 0.0;
  const auto start = std::chrono::steady_clock::now();
  d.createPools();
  // New pools hold no history, so the next dispatch must start at frame 0. The flags change after
  // createPools, so if that throws the pools still count as released and the next call tries
  // again.
  d.resetRequested = true;
  d.poolsReleased = false;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void NrdDenoiser::releaseTexturePools() {
  Impl& d = *impl_;
  if (d.poolsReleased) return;
  // The textures are released at once, so the GPU must have finished the passes that use them. The
  // instance, the pipelines and the textures shared with the renderer stay.
  d.permanentPool.clear();
  d.transientPool.clear();
  d.poolsReleased = true;
}

bool NrdDenoiser::texturePoolsReleased() const { return impl_->poolsReleased; }

void NrdDenoiser::requestHistoryReset() { impl_->resetRequested = true; }

std::uint64_t NrdDenoiser::memoryBytes() const {
  const Impl& d = *impl_;
  std::uint64_t total = 0;
  const auto add = [&](const nrd_denoiser_local::Texture& t) {
    if (!t.resource) return;
    const D3D12_RESOURCE_DESC desc = t.resource->GetDesc();
    // Asks the device for the allocation size, which includes alignment and padding. The constant
    // buffer and the descriptor heap are not counted.
    total += d.device->GetResourceAllocationInfo(0, 1, &desc).SizeInBytes;
  };
  for (const nrd_denoiser_local::Texture& t : d.textures) add(t);
  for (const nrd_denoiser_local::Texture& t : d.permanentPool) add(t);
  for (const nrd_denoiser_local::Texture& t : d.transientPool) add(t);
  return total;
}

std::uint32_t NrdDenoiser::width() const { return impl_->width; }
std::uint32_t NrdDenoiser::height() const { return impl_->height; }
ID3D12Resource* NrdDenoiser::texture(std::uint32_t index) const {
  // An index out of range gives null, and textureState gives COMMON for it, instead of reading
  // past the array.
  return index < kProgramTextures ? impl_->textures[index].resource.Get() : nullptr;
}
D3D12_RESOURCE_STATES NrdDenoiser::textureState(std::uint32_t index) const {
  return index < kProgramTextures ? impl_->textures[index].state : D3D12_RESOURCE_STATE_COMMON;
}
