#pragma once

// Our real-time denoiser library: one denoiser, RELAX_DIFFUSE_SPECULAR, that cleans the diffuse and the
// specular radiance of a path-traced frame with the help of its G-buffer and of the frames before it.
// The library holds no GPU object: it describes the textures, pools and pipelines a host creates, and
// each frame it lists the passes (pipeline, resources, constants, grid) the host records. A pipeline's
// bytecode is a CPU kernel text naming a kernel of the kernel library ("nrd-relax-...").
//
// Inputs (the host's textures, full resource size, the rectangle from the top-left corner):
// - IN_MV: world-space motion of the surface seen, RGBA16F: xyz = its world position in the previous
//   frame minus its position now (times the motion vector scale).
// - IN_NORMAL_ROUGHNESS: R10G10B10A2_UNORM: the world normal in octahedral form in R and G (each mapped
//   from [-1, 1] onto [0, 1]), the linear roughness in B; A is not read.
// - IN_VIEWZ: R32F: the view-space z of the surface (as the world-to-view matrix gives it); 0, a value
//   that is not finite, or one beyond the denoising range marks a pixel that is passed through.
// - IN_DIFF_RADIANCE_HITDIST, IN_SPEC_RADIANCE_HITDIST: RGBA16F: radiance (albedo-demodulated) in RGB,
//   the distance to the secondary hit in A (0 where unknown).
// Outputs: OUT_DIFF_RADIANCE_HITDIST, OUT_SPEC_RADIANCE_HITDIST: RGBA16F: the cleaned radiance, and the
// hit distance averaged over the last few frames.
//
// Matrices are 4 x 4 floats, row after row, acting on column vectors (p' = M p).

#include <cstddef>
#include <cstdint>

namespace nrd {

inline constexpr std::uint32_t kVersionMajor = 1;
inline constexpr std::uint32_t kVersionMinor = 0;
inline constexpr std::uint32_t kVersionBuild = 0;

enum class Result : std::uint32_t {
  SUCCESS,
  FAILURE,
  INVALID_ARGUMENT,
  UNSUPPORTED,
  NON_UNIQUE_IDENTIFIER,
  MAX_NUM,
};

enum class Denoiser : std::uint32_t {
  RELAX_DIFFUSE_SPECULAR,
  MAX_NUM,
};

enum class NormalEncoding : std::uint8_t {
  RGBA8_UNORM,
  RGBA8_SNORM,
  R10_G10_B10_A2_UNORM,
  RGBA16_UNORM,
  RGBA16_SNORM,
  MAX_NUM,
};

enum class RoughnessEncoding : std::uint8_t {
  SQ_LINEAR,
  LINEAR,
  SQRT_LINEAR,
  MAX_NUM,
};

// The texture formats the library may ask for.
enum class Format : std::uint32_t {
  R8_UNORM, R8_SNORM, R8_UINT, R8_SINT,
  RG8_UNORM, RG8_SNORM, RG8_UINT, RG8_SINT,
  RGBA8_UNORM, RGBA8_SNORM, RGBA8_UINT, RGBA8_SINT, RGBA8_SRGB,
  R16_UNORM, R16_SNORM, R16_UINT, R16_SINT, R16_SFLOAT,
  RG16_UNORM, RG16_SNORM, RG16_UINT, RG16_SINT, RG16_SFLOAT,
  RGBA16_UNORM, RGBA16_SNORM, RGBA16_UINT, RGBA16_SINT, RGBA16_SFLOAT,
  R32_UINT, R32_SINT, R32_SFLOAT,
  RG32_UINT, RG32_SINT, RG32_SFLOAT,
  RGB32_UINT, RGB32_SINT, RGB32_SFLOAT,
  RGBA32_UINT, RGBA32_SINT, RGBA32_SFLOAT,
  R10_G10_B10_A2_UNORM, R10_G10_B10_A2_UINT, R11_G11_B10_UFLOAT, R9_G9_B9_E5_UFLOAT,
  MAX_NUM,
};

enum class ResourceType : std::uint32_t {
  IN_MV,
  IN_NORMAL_ROUGHNESS,
  IN_VIEWZ,
  IN_DIFF_RADIANCE_HITDIST,
  IN_SPEC_RADIANCE_HITDIST,
  OUT_DIFF_RADIANCE_HITDIST,
  OUT_SPEC_RADIANCE_HITDIST,
  TRANSIENT_POOL,  // a texture of the transient pool (its content lives for one frame)
  PERMANENT_POOL,  // a texture of the permanent pool (history kept from frame to frame)
  MAX_NUM,
};

enum class DescriptorType : std::uint32_t {
  TEXTURE,          // read only
  STORAGE_TEXTURE,  // read and written
  MAX_NUM,
};

enum class Sampler : std::uint32_t {
  NEAREST_CLAMP,
  LINEAR_CLAMP,
  MAX_NUM,
};

enum class AccumulationMode : std::uint8_t {
  CONTINUE,           // the history goes on
  RESTART,            // the history is dropped
  CLEAR_AND_RESTART,  // the history is dropped and the history textures start over
  MAX_NUM,
};

enum class CheckerboardMode : std::uint8_t {
  OFF,
  BLACK,
  WHITE,
  MAX_NUM,
};

// Where a pixel carries no hit distance (A = 0), it is rebuilt from its neighbours on the same surface.
enum class HitDistanceReconstructionMode : std::uint8_t {
  OFF,
  AREA_3X3,
  AREA_5X5,
  MAX_NUM,
};

using Identifier = std::uint32_t;

struct LibraryDesc {
  std::uint32_t versionMajor = 0, versionMinor = 0, versionBuild = 0;
  NormalEncoding normalEncoding = NormalEncoding::R10_G10_B10_A2_UNORM;
  RoughnessEncoding roughnessEncoding = RoughnessEncoding::LINEAR;
  const Denoiser* supportedDenoisers = nullptr;
  std::uint32_t supportedDenoisersNum = 0;
};

// Memory for the instance; every function null means the C++ heap.
struct AllocationCallbacks {
  void* (*Allocate)(void* userArg, std::size_t size, std::size_t alignment) = nullptr;
  void (*Free)(void* userArg, void* memory) = nullptr;
  void* userArg = nullptr;
};

struct DenoiserDesc {
  Identifier identifier = 0;
  Denoiser denoiser = Denoiser::RELAX_DIFFUSE_SPECULAR;
};

struct InstanceCreationDesc {
  AllocationCallbacks allocationCallbacks;
  const DenoiserDesc* denoisers = nullptr;
  std::uint32_t denoisersNum = 0;
};

// The settings of a RELAX denoiser.
struct RelaxSettings {
  float diffusePhiLuminance = 4.0f;   // luminance edge stopping, in standard deviations
  float specularPhiLuminance = 2.0f;
  float diffuseLobeAngleFraction = 0.5f;   // normal edge stopping: the share of the lobe's angle accepted
  float specularLobeAngleFraction = 0.5f;
  float roughnessFraction = 0.15f;         // roughness edge stopping (specular), relative to the roughness
  float planeDistanceSensitivity = 0.01f;  // plane-distance edge stopping, relative to the view distance
  float historyClampingColorBoxSigmaScale = 2.0f;  // anti-lag: the slow history stays within the fast
                                                   // history's mean +- scale x its deviation
  std::uint32_t diffuseMaxAccumulatedFrameNum = 30;
  std::uint32_t specularMaxAccumulatedFrameNum = 30;
  std::uint32_t diffuseMaxFastAccumulatedFrameNum = 6;
  std::uint32_t specularMaxFastAccumulatedFrameNum = 6;
  std::uint32_t atrousIterationNum = 5;  // 2..8 passes of the a-trous filter
  // Below this history length the variance is estimated over the neighbourhood instead of over time.
  std::uint32_t spatialVarianceEstimationHistoryThreshold = 3;
  float diffuseMinLuminanceWeight = 0.0f;  // floor of the luminance weight
  float specularMinLuminanceWeight = 0.0f;
  std::uint32_t reserved[19] = {};  // kept zero
  CheckerboardMode checkerboardMode = CheckerboardMode::OFF;
  HitDistanceReconstructionMode hitDistanceReconstructionMode = HitDistanceReconstructionMode::OFF;
  // A blur of the noisy input before the temporal pass, radius in pixels (0: none).
  float diffusePrepassBlurRadius = 4.0f;
  float specularPrepassBlurRadius = 4.0f;
};
static_assert(sizeof(RelaxSettings) == 148);

struct CommonSettings {
  float viewToClipMatrix[16] = {};
  float viewToClipMatrixPrev[16] = {};
  float worldToViewMatrix[16] = {};
  float worldToViewMatrixPrev[16] = {};
  float worldPrevToWorldMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float motionVectorScale[3] = {1.0f, 1.0f, 1.0f};
  float cameraJitter[2] = {};  // in pixels: the sample of pixel (x, y) lies at (x + 0.5, y + 0.5) + jitter
  float cameraJitterPrev[2] = {};
  std::uint16_t resourceSize[2] = {};
  std::uint16_t resourceSizePrev[2] = {};
  std::uint16_t rectSize[2] = {};
  std::uint16_t rectSizePrev[2] = {};
  float viewZScale = 1.0f;
  float timeDeltaBetweenFrames = 0.0f;  // seconds; 0: unknown
  float denoisingRange = 500000.0f;     // |view z| beyond it is passed through
  float disocclusionThreshold = 0.01f;  // relative view-z difference that breaks the history
  std::uint32_t frameIndex = 0;
  AccumulationMode accumulationMode = AccumulationMode::CONTINUE;
  bool isMotionVectorInWorldSpace = true;  // the only kind of motion this library reads
};

struct ResourceRangeDesc {
  DescriptorType descriptorType = DescriptorType::TEXTURE;
  std::uint32_t descriptorsNum = 0;
  std::uint32_t baseRegisterIndex = 0;
};

struct ComputeShaderDesc {
  const void* bytecode = nullptr;
  std::uint64_t size = 0;
};

struct PipelineDesc {
  ComputeShaderDesc computeShaderDXIL;
  const ResourceRangeDesc* resourceRanges = nullptr;
  std::uint32_t resourceRangesNum = 0;
  const char* shaderEntryPointName = nullptr;
};

struct TextureDesc {
  Format format = Format::RGBA32_SFLOAT;
  std::uint16_t downsampleFactor = 1;
};

struct InstanceDesc {
  std::uint32_t constantBufferMaxDataSize = 0;
  std::uint32_t constantBufferRegisterIndex = 0;
  std::uint32_t constantBufferSpaceIndex = 0;
  const Sampler* samplers = nullptr;
  std::uint32_t samplersNum = 0;
  std::uint32_t samplersBaseRegisterIndex = 0;
  std::uint32_t samplersSpaceIndex = 0;
  std::uint32_t resourcesSpaceIndex = 0;
  const PipelineDesc* pipelines = nullptr;
  std::uint32_t pipelinesNum = 0;
  const TextureDesc* permanentPool = nullptr;
  std::uint32_t permanentPoolSize = 0;
  const TextureDesc* transientPool = nullptr;
  std::uint32_t transientPoolSize = 0;
};

// One resource of a pass: for pool textures, its index in the pool.
struct ResourceDesc {
  ResourceType type = ResourceType::MAX_NUM;
  DescriptorType descriptorType = DescriptorType::TEXTURE;
  std::uint16_t indexInPool = 0;
};

// One pass of a frame: its resources in the order of its pipeline's ranges, its constants, its grid.
struct DispatchDesc {
  const char* name = nullptr;
  const ResourceDesc* resources = nullptr;
  std::uint32_t resourcesNum = 0;
  const std::uint8_t* constantBufferData = nullptr;
  std::uint32_t constantBufferDataSize = 0;
  std::uint16_t pipelineIndex = 0;
  std::uint16_t gridWidth = 0;
  std::uint16_t gridHeight = 0;
};

class Instance;

const LibraryDesc& GetLibraryDesc();
Result CreateInstance(const InstanceCreationDesc& desc, Instance*& instance);
void DestroyInstance(Instance& instance);
// The description stays valid as long as the instance.
const InstanceDesc& GetInstanceDesc(const Instance& instance);
Result SetCommonSettings(Instance& instance, const CommonSettings& settings);
// settings points to the denoiser's own record (RelaxSettings).
Result SetDenoiserSettings(Instance& instance, Identifier identifier, const void* settings);
// The passes of the frame set by the last SetCommonSettings; valid until the next call.
Result GetComputeDispatches(Instance& instance, const Identifier* identifiers, std::uint32_t identifiersNum,
                            const DispatchDesc*& dispatches, std::uint32_t& dispatchesNum);
// "IN_MV", ...; "UNKNOWN" for a value outside the enumeration.
const char* GetResourceTypeString(ResourceType type);

// Test hooks: what the next instance descriptions and pass lists report, to drive a host's checks of
// a library it cannot trust blindly (both last until cleared), and what the library was given.
// The format of one permanent-pool entry (any 32-bit value), or none.
void setPermanentPoolFormatForTesting(int index, std::uint32_t format);
// The type of the first resource of every pass (any 32-bit value), or none (-1).
void setFirstResourceTypeForTesting(std::int64_t type);
// The common settings the last successful SetCommonSettings (of any instance) received.
CommonSettings lastCommonSettingsForTesting();

}  // namespace nrd
