/*
 * Computes cloud noise, an environment map, a backdrop and a shadow map with compute kernels, from
 * constants derived on the CPU out of the sky settings. Baker::init must succeed first; record
 * then adds the asked passes to the caller's command list, where the noise is made once and the
 * map is finished by the ground passes. Between records the images rest in the shader-read state,
 * and each pass moves its target to unordered access and back. Map and timings are copied to
 * readback buffers, so readbackMap and readTimings make sense only after the GPU has run the list.
 */
#include "renderer/cloud_gpu_baker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "gpu/diagnostics.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/files.h"
#include "platform/text.h"
#include "renderer/daylight_sky.h"
#include "renderer/sky_sun.h"
#include "renderer/sun_color.h"

namespace cloud_gpu {

namespace {
namespace cloud_gpu_baker_local {

using kernels::clouds::CloudBakeConstants;

constexpr double kEarthRadius = 6360000.0;
constexpr double kPi = std::numbers::pi;
// 1024 by 512 texels of 16 bytes, the map size set in setPassFields and the stride of the buffer
// view. The three must change together.
constexpr std::uint64_t kMapBytes = 8388608;
constexpr std::uint64_t kMaxKernelFileBytes = 1u << 20;
// Room for eight stamps of 8 bytes, which is the 64-byte readback buffer; record writes six.
constexpr UINT kTimestamps = 8;

// Coverage table: input and output columns.
constexpr std::array<std::array<float, 2>, 21> kCoverageTable{{{0.0f, 0.0f},     {0.003f, 0.05f}, {0.015f, 0.10f},
                                                                {0.042f, 0.15f},  {0.084f, 0.20f}, {0.14f, 0.25f},
                                                                {0.206f, 0.30f},  {0.28f, 0.35f},  {0.362f, 0.40f},
                                                                {0.45f, 0.45f},   {0.538f, 0.50f}, {0.625f, 0.55f},
                                                                {0.706f, 0.60f},  {0.776f, 0.65f}, {0.836f, 0.70f},
                                                                {0.886f, 0.75f},  {0.928f, 0.80f}, {0.959f, 0.85f},
                                                                {0.982f, 0.90f},  {0.994f, 0.95f}, {0.999f, 1.00f}}};

float smoothstep01(float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// A non-finite value gives the lower bound, even for plus infinity.
float clampOr(float v, float lo, float hi) { return std::isfinite(v) ? std::clamp(v, lo, hi) : lo; }

// Distance from the origin along a direction of height dz to the sphere of radius r about the
// Earth's centre.
double distanceToSphere(double dz, double r) {
  // Takes the positive root of t^2 + 2bt + R^2 - r^2 = 0, for a start on the Earth's surface.
  // Straight up, dz = 1, it is r - R, the plain height; a level ray gets the much longer sqrt(r^2
  // - R^2).
  const double b = kEarthRadius * dz;
  return std::sqrt(std::max(0.0, b * b + r * r - kEarthRadius * kEarthRadius)) - b;
}

D3D12_DESCRIPTOR_RANGE range(D3D12_DESCRIPTOR_RANGE_TYPE type, UINT count, UINT first, UINT offset) {
  return {type, count, first, 0, offset};
}

}  // namespace cloud_gpu_baker_local
}  // namespace

// The order is a contract: init loads pipeline i from entry i, and record picks pipelines by fixed
// index.
const std::array<const char*, 7> kCloudKernelFiles{
    "sky-clouds-noise-base.dxil", "sky-clouds-noise-detail.dxil", "sky-clouds-map.dxil",
    "sky-clouds-ground-sum.dxil", "sky-clouds-ground-fill.dxil",  "sky-clouds-backdrop.dxil",
    "sky-clouds-shadow.dxil"};

// Interpolates linearly in the coverage table. An input of 0.5 lies between 0.45 and 0.538, so the
// result is 0.45 + 0.05 / 0.088 * 0.05, about 0.478.
float remapCloudCoverage(float coverage) {
  using namespace cloud_gpu_baker_local;
  const float cv = clampOr(coverage, 0.0f, 1.0f);
  // The last thousandth runs on from the table's end value of 1 up to 1.35, so full coverage gives
  // more than 1 without a jump.
  if (cv >= 0.999f) return 1.0f + (cv - 0.999f) / 0.001f * 0.35f;
  for (std::size_t i = 1; i < kCoverageTable.size(); ++i) {
    if (cv <= kCoverageTable[i][0]) {
      const auto& lo = kCoverageTable[i - 1];
      const auto& hi = kCoverageTable[i];
      return lo[1] + (cv - lo[0]) / (hi[0] - lo[0]) * (hi[1] - lo[1]);
    }
  }
  return 1.0f;
}

// Derives the constants that the passes share and leaves the per-pass fields set for the map.
// Settings are clamped before use, because many later values build on the base, the thickness and
// the extent.
kernels::clouds::CloudBakeConstants makeCloudBakeConstants(const CloudBakeParameters& p) {
  using namespace cloud_gpu_baker_local;
  const SkyParameters& s = p.sky;
  const DaylightSky sky(s);
  CloudBakeConstants c;
  // Rows 0, 1 and 2 of the coefficients are luminance, x and y. Four of the five go into vectors
  // here, and the fifth of each row goes to perezE below.
  for (int k = 0; k < 4; ++k) {
    c.perezLuminance[k] = static_cast<float>(sky.perezCoefficients()[0][k]);
    c.perezX[k] = static_cast<float>(sky.perezCoefficients()[1][k]);
    c.perezY[k] = static_cast<float>(sky.perezCoefficients()[2][k]);
  }
  for (int q = 0; q < 3; ++q) {
    c.perezE[q] = static_cast<float>(sky.perezCoefficients()[q][4]);
    c.perezAtZenith[q] = static_cast<float>(sky.perezAtZenith()[q]);
    c.channelScale[q] = static_cast<float>(sky.channelScale()[q]);
    c.sunDirection[q] = static_cast<float>(sky.sunDirection()[q]);
  }
  c.environmentRotation = s.environmentRotation;
  c.zenith = {static_cast<float>(sky.zenithLuminance()), static_cast<float>(sky.zenithX()),
              static_cast<float>(sky.zenithY())};
  c.groundAlbedo = s.groundAlbedo;
  c.turbidity = s.turbidity;
  // The lower clamp keeps the divisor away from zero; a turbidity of 2 gives about 17574.
  c.hazeLength = static_cast<float>(35148.26175869121 / clampOr(s.turbidity, 1.7f, 10.0f));
  c.shadowsOn = s.cloudShadowsOn ? 1.0f : 0.0f;

  const float base = clampOr(s.cloudAltitude, 50.0f, 20000.0f);
  const float thickness = clampOr(s.cloudThickness, 20.0f, 8000.0f);

  // The colour of the sun on the clouds: the physical sky's cloud colour seen from the layer, where
  // the sun stands higher by the dip of the horizon.
  std::array<double, 3> cloudSun = skySunColour(s);
  // The elevation is raised by one and a half times the dip. For a layer middle at 2000 the dip is
  // acos(6360000 / 6362000), about 1.44 degrees, so the sun is looked up some 2.15 degrees higher,
  // at most at 90.
  if (s.physical && s.cloudSunColour[1] > 0.0f) {
    const double dip = std::acos(kEarthRadius / (kEarthRadius + base + thickness / 2.0));
    const std::array<float, 3> ch = sunColorFromElevation(
        sunColorTableB, std::min(90.0f, s.sunElevation + static_cast<float>(1.5 * dip * 180.0 / kPi)), s.turbidity);
    const std::array<float, 3> g = sunColorFromElevation(sunColorTableB, s.sunElevation, s.turbidity);
    for (int k = 0; k < 3; ++k) {
      // The colour is scaled by the ratio of the raised sun to the ground sun, held between 1 and
      // 50 so it never darkens. Where the ground sun has none of a channel the ratio has no
      // meaning, and the raised colour is scaled by the green channel instead.
      cloudSun[k] = g[k] > 0.0f ? cloudSun[k] * std::clamp(static_cast<double>(ch[k]) / g[k], 1.0, 50.0)
                                : ch[k] * s.cloudSunColour[1] / std::max(0.000001f, g[1]);
    }
  }
  for (int k = 0; k < 3; ++k) c.cloudSunColour[k] = static_cast<float>(cloudSun[k]);
  c.one = 1.0f;

  // The sky's horizontal irradiance: 64 rings by 128 azimuths.
  std::array<double, 3> e{};
  for (int j = 0; j < 64; ++j) {
    // The rings run from the zenith to the horizon, as ring 64 would start at pi / 2. Weighting
    // each by its mean cosine makes the sum telescope: a uniform sky of radiance 1 gives exactly
    // pi, and so a skyAmbient of 1.
    const double c0 = std::cos(j * kPi / 128.0), c1 = std::cos((j + 1) * kPi / 128.0);
    const double mid = 0.5 * (c0 + c1), sine = std::sqrt(std::max(0.0, 1.0 - mid * mid));
    const double solidAngle = (c0 - c1) * 2.0 * kPi / 128.0;
    for (int k = 0; k < 128; ++k) {
      const double phi = (k + 0.5) * 2.0 * kPi / 128.0;
      const std::array<float, 3> l = sky.radiance(std::cos(phi) * sine, std::sin(phi) * sine, mid);
      for (int q = 0; q < 3; ++q) e[q] += l[q] * mid * solidAngle;
    }
  }
  // A sun colour given by the settings wins over the one computed from the sky.
  const std::array<double, 3> direct =
      s.sunColourGiven ? std::array<double, 3>{s.sunColour[0], s.sunColour[1], s.sunColour[2]} : skySunColour(s);
  // This is the plain setting, not the remapped coverage stored below. It takes up to 70 percent
  // off the direct sun in the ground's radiance: half cover leaves a factor of 0.65.
  const double cover = clampOr(s.cloudCoverage, 0.0f, 1.0f);
  const double sunHeight = std::max(0.0, sky.sunDirection()[2]);
  for (int k = 0; k < 3; ++k) {
    c.skyAmbient[k] = static_cast<float>(e[k] / kPi);
    c.groundRadiance[k] =
        static_cast<float>((sunHeight * direct[k] * (1.0 - 0.7 * cover) + 0.6 * e[k]) * s.groundAlbedo / kPi);
    c.directSunColour[k] = static_cast<float>(direct[k]);
  }
  c.reserved = p.reserved;

  c.base = base;
  c.top = base + thickness;
  c.extent = clampOr(s.cloudScale, 0.05f, 50.0f) * 1000.0f;
  c.sigma = clampOr(s.cloudDensity, 0.0f, 4.0f) * 0.045f;
  c.coverage = remapCloudCoverage(s.cloudCoverage);
  c.softness = clampOr(s.cloudSoftness, 0.0f, 1.0f);
  c.shadowStrength = clampOr(s.cloudShadowStrength, 0.0f, 1.0f);
  c.cirrus = clampOr(s.cloudCirrus, 0.0f, 1.0f);
  // The angle is measured from +Y towards +X: 0 degrees moves the offset along +Y and 90 along +X.
  const double w = static_cast<double>(s.cloudWindDirection) * kPi / 180.0;
  const double travel = static_cast<double>(s.cloudTime) * s.cloudWindSpeed;
  c.windOffset = {static_cast<float>(s.cloudOffsetX + std::sin(w) * travel),
                  static_cast<float>(s.cloudOffsetY + std::cos(w) * travel)};
  // The seed becomes a whole number from 0 to 1000000, and the remainders keep the offsets below
  // 997 and 991, where floats are still fine-grained. Seed 0 shifts nothing; seed 1 shifts by
  // about 59.95 and 67.18.
  const double n = std::isfinite(s.cloudSeed) ? std::clamp(std::round(static_cast<double>(s.cloudSeed)), 0.0, 1000000.0) : 0.0;
  c.seedOffset = {static_cast<float>(std::fmod(n * 0.6180339887 * 97.0, 997.0)),
                  static_cast<float>(std::fmod(n * 0.7548776662 * 89.0, 991.0))};
  c.windSin = static_cast<float>(std::sin(w));
  c.windCos = static_cast<float>(std::cos(w));

  const std::array<double, 3>& sun = sky.sunDirection();
  // With the sun up, the scene centre is carried along the sun's direction to the middle of the
  // layer and moved by the wind's travel. The radius is at least 250: an extent of 1000, a scene
  // radius of 100 and a thickness of 500 give 130 + 120 + 50 = 300. Otherwise the field keeps its
  // initial value.
  if (s.cloudSceneWindow && sun[2] > 0.0) {
    const double t = distanceToSphere(sun[2], kEarthRadius + base + thickness / 2.0);
    const float radius = p.sceneRadius;
    c.sceneWindow = {static_cast<float>(p.sceneCentre[0] + sun[0] * t + std::sin(w) * travel),
                     static_cast<float>(p.sceneCentre[1] + sun[1] * t + std::cos(w) * travel),
                     std::max(250.0f, 1.3f * std::min(0.25f * c.extent, radius) + 0.12f * c.extent + 0.1f * thickness)};
  }
  // Both ramps must be above zero for any effect: strength rises from 0.8 to 1 and thickness from
  // 2500 to 6000. Strength 0.9 with thickness 4250 is halfway on both, giving 0.5 * 0.5 = 0.25.
  c.thickShadow = smoothstep01((c.shadowStrength - 0.8f) / 0.2f) * smoothstep01((thickness - 2500.0f) / 3500.0f);
  c.cirrusWindOffset = {c.windOffset[0] * 1.6f, c.windOffset[1] * 1.6f};

  // The floor keeps the divisions below finite for a sun at or under the horizon.
  const double sz = std::max(0.03, sun[2]);
  const double a = (base - p.sceneCentre[2]) / sz;
  // Where the line from the scene centre towards the sun meets the height of the cloud base.
  c.shadowOrigin = {static_cast<float>(p.sceneCentre[0] + sun[0] * a), static_cast<float>(p.sceneCentre[1] + sun[1] * a)};
  // The span grows as the sun sinks, by the cotangent of its elevation, capped at 20. With a scene
  // radius of 100 and the sun at 45 degrees it is 200 * 2 + 200 = 600. The clamp to 300 and above
  // also makes its reciprocal in record well defined.
  c.shadowExtent = static_cast<float>(
      std::clamp(2.0 * p.sceneRadius * (std::min(20.0, std::sqrt(1.0 - sz * sz) / sz) + 1.0) + 200.0, 300.0, 40000.0));
  c.shadowResolution = static_cast<float>(kernels::clouds::kShadowResolution);
  for (std::size_t i = 0; i < c.correction.size(); ++i) {
    c.correction[i] = {sky.correction()[i][0], sky.correction()[i][1], sky.correction()[i][2], 0.0f};
  }
  setPassFields(c, 0, p, 0);
  return c;
}

// Clears the per-pass fields first, then fills them for copy 0, the map, or copy 1, the backdrop.
// Copy 2, the shadow, matches neither branch and keeps the zeros.
void setPassFields(kernels::clouds::CloudBakeConstants& c, int copy, const CloudBakeParameters& p, std::uint32_t backdropWidth) {
  using namespace cloud_gpu_baker_local;
  c.imageWidth = c.imageHeight = c.firstRow = c.rowCount = 0;
  c.texelAngle = 0.0f;
  c.quality = {0.0f, 0.0f, 0.0f};
  if (copy == 0) {
    c.imageWidth = 1024;
    c.imageHeight = 512;
    c.texelAngle = static_cast<float>(kPi / 512.0);
    c.quality = {0.6f, 48.0f, 0.0f};
  } else if (copy == 1) {
    const std::uint32_t width = std::max<std::uint32_t>(4, backdropWidth);
    const std::uint32_t height = width / 4 + 2;
    // Limiting the first row to the height stops the unsigned subtraction from wrapping. With 1026
    // rows, a start at 1000 and a count of 100 leave 26 rows, and a start past the end leaves
    // none.
    const std::uint32_t first = std::min(height, p.firstRow);
    const std::uint32_t rest = height - first;
    c.imageWidth = width;
    c.imageHeight = height;
    c.firstRow = first;
    // A negative count means all the remaining rows.
    c.rowCount = p.rowCount < 0 ? rest : std::min<std::uint32_t>(rest, static_cast<std::uint32_t>(p.rowCount));
    c.texelAngle = static_cast<float>(2.0 * kPi / width);
    const bool high = p.quality == 1;
    c.quality = {high ? 1.5f : 1.0f, high ? 192.0f : 128.0f, p.qualityTaps ? (high ? 4.0f : 2.0f) : 0.0f};
  }
}

// The code is printed as unsigned decimal, so E_INVALIDARG reads 2147942487. init turns the
// exception into its error string, while record and readbackMap let it reach the caller.
void throwIfBakeFailed(HRESULT result, const std::string& what) {
  if (SUCCEEDED(result)) return;
  throw std::runtime_error("Cloud GPU bake: " + what + " HRESULT=" + platform::formatUInt(static_cast<std::uint32_t>(result)));
}

// The state has to suit the heap, as D3D12 demands: generic read for upload and copy destination
// for readback. The unordered access flag is needed for any buffer that gets such a view.
ComPtr<ID3D12Resource> createBakeBuffer(ID3D12Device* device, std::uint64_t size, D3D12_HEAP_TYPE heap,
                                        D3D12_RESOURCE_STATES state, bool unorderedAccess) {
  const D3D12_HEAP_PROPERTIES properties = d3d12::heapProperties(heap);
  const D3D12_RESOURCE_DESC desc =
      d3d12::bufferDesc(size, unorderedAccess ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE);
  ComPtr<ID3D12Resource> buffer;
  throwIfBakeFailed(device->CreateCommittedResource(&properties, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                                    IID_PPV_ARGS(buffer.GetAddressOf())),
                    "buffer");
  gpu::setObjectName(buffer.Get(), "cloud bake buffer");
  return buffer;
}

ComPtr<ID3D12Resource> createBakeTexture(ID3D12Device* device, D3D12_RESOURCE_DIMENSION dimension, std::uint32_t width,
                                         std::uint32_t height, std::uint16_t depth, DXGI_FORMAT format,
                                         D3D12_RESOURCE_STATES state, const char* name) {
  const D3D12_HEAP_PROPERTIES properties = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
  D3D12_RESOURCE_DESC desc =
      d3d12::texture2DDesc(format, width, height, depth, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  // The description is made for a 2D texture and then switched to the asked dimension, so the
  // depth counts array slices for 2D and layers for a volume.
  desc.Dimension = dimension;
  ComPtr<ID3D12Resource> texture;
  throwIfBakeFailed(device->CreateCommittedResource(&properties, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                                    IID_PPV_ARGS(texture.GetAddressOf())),
                    "texture");
  gpu::setObjectName(texture.Get(), name);
  return texture;
}

// Needs the device, the folder and the root signature to be set, so init calls it after creating
// the signature. A read failure of whatever kind is reported as a missing file with its name.
ComPtr<ID3D12PipelineState> Baker::loadPipeline(const std::string& fileName) {
  using namespace cloud_gpu_baker_local;
  std::string bytes;
  try {
    bytes = platform::readFile(folder / fileName, kMaxKernelFileBytes);
  } catch (const std::exception&) {
    throw std::runtime_error("missing " + fileName);
  }
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
  desc.pRootSignature = rootSignature.Get();
  desc.CS = {bytes.data(), bytes.size()};
  ComPtr<ID3D12PipelineState> pipeline;
  throwIfBakeFailed(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(pipeline.GetAddressOf())), fileName);
  return pipeline;
}

// The steps build on each other: pipelines need the root signature, and the views need the heap,
// its increment and the resources. On failure the error text is set and false returned, with
// whatever was already created still held by the members.
bool Baker::init(ID3D12Device* d, const std::filesystem::path& kernelFolder, std::string& error) {
  using namespace cloud_gpu_baker_local;
  device = d;
  folder = kernelFolder;
  try {
    // 1. Root signature: b0, a table of t0..t2 and u0..u6, the linear wrapping sampler s0.
    const std::array<D3D12_DESCRIPTOR_RANGE, 2> ranges{range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 3, 0, 0),
                                                       range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 7, 0, 3)};
    // The table's second range starts at offset 3, so registers u0 to u6 are heap slots 3 to 9.
    // writeDescriptors has to keep to that layout.
    std::array<D3D12_ROOT_PARAMETER, 2> parameters{};
    parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
    parameters[0].Descriptor = {0, 0};
    parameters[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[1].DescriptorTable = {static_cast<UINT>(ranges.size()), ranges.data()};
    parameters[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    D3D12_STATIC_SAMPLER_DESC sampler{};
    sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
    sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
    sampler.MaxAnisotropy = 0;
    sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
    sampler.MinLOD = 0.0f;
    sampler.MaxLOD = D3D12_FLOAT32_MAX;
    sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    const D3D12_ROOT_SIGNATURE_DESC rootDesc{static_cast<UINT>(parameters.size()), parameters.data(), 1, &sampler,
                                             D3D12_ROOT_SIGNATURE_FLAG_NONE};
    ComPtr<ID3DBlob> blob, blobError;
    throwIfBakeFailed(D3D12SerializeRootSignature(&rootDesc, D3D_ROOT_SIGNATURE_VERSION_1, blob.GetAddressOf(),
                                                  blobError.GetAddressOf()),
                      "root signature");
    throwIfBakeFailed(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                                  IID_PPV_ARGS(rootSignature.GetAddressOf())),
                      "root");
    // 2. The seven kernels.
    for (std::size_t i = 0; i < pipelines.size(); ++i) pipelines[i] = loadPipeline(kCloudKernelFiles[i]);
    // 3. The heap of ten views.
    const D3D12_DESCRIPTOR_HEAP_DESC heapDesc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 10,
                                              D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    // Three read views and seven write views, the ten slots that the root table spans.
    throwIfBakeFailed(device->CreateDescriptorHeap(&heapDesc, IID_PPV_ARGS(heap.GetAddressOf())), "descriptor heap");
    descriptorIncrement = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    // 4. Volumes, map, shadow, sums and readbacks.
    namespace kc = kernels::clouds;
    // The volumes start in the unordered access state because the first record writes them without
    // a transition before it.
    noiseBase = createBakeTexture(device, D3D12_RESOURCE_DIMENSION_TEXTURE3D, kc::kBaseNoiseSize, kc::kBaseNoiseSize,
                                  kc::kBaseNoiseSize, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                  "cloudNoiseBase");
    noiseDetail = createBakeTexture(device, D3D12_RESOURCE_DIMENSION_TEXTURE3D, kc::kDetailNoiseSize,
                                    kc::kDetailNoiseSize, kc::kDetailNoiseSize, DXGI_FORMAT_R8G8B8A8_UNORM,
                                    D3D12_RESOURCE_STATE_UNORDERED_ACCESS, "cloudNoiseDetail");
    noiseBroad = createBakeTexture(device, D3D12_RESOURCE_DIMENSION_TEXTURE3D, kc::kBroadNoiseSize, kc::kBroadNoiseSize,
                                   kc::kBroadNoiseSize, DXGI_FORMAT_R16_UNORM, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                   "cloudBroadNoise");
    // Created in the read state, which is the one record names as the state before its first
    // transition. The shadow map below follows the same rule.
    environment = createBakeBuffer(device, kMapBytes, D3D12_HEAP_TYPE_DEFAULT,
                                   D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, true);
    gpu::setObjectName(environment.Get(), "cloudEnvironment");
    cloudShadow = createBakeTexture(device, D3D12_RESOURCE_DIMENSION_TEXTURE2D, kc::kShadowResolution,
                                    kc::kShadowResolution, 1, DXGI_FORMAT_R16_FLOAT,
                                    D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, "cloudShadow");
    groundSums = createBakeBuffer(device, 256, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true);
    mapReadback = createBakeBuffer(device, kMapBytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false);
    const D3D12_QUERY_HEAP_DESC queryDesc{D3D12_QUERY_HEAP_TYPE_TIMESTAMP, kTimestamps, 0};
    // Timing is optional: without a query heap init still succeeds, record takes no stamps and
    // readTimings returns zeros.
    if (SUCCEEDED(device->CreateQueryHeap(&queryDesc, IID_PPV_ARGS(timestampHeap.GetAddressOf())))) {
      timestampReadback = createBakeBuffer(device, 64, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false);
    } else {
      timestampHeap.Reset();
    }
    // 5.
    writeDescriptors();
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

// Fills the ten slots: 0 to 2 read the noise volumes, 3 writes the map, 4 the backdrop, 5 the
// shadow, 6 the ground sums and 7 to 9 the same volumes as 0 to 2. It runs again whenever record
// replaces the backdrop, since slot 4 would otherwise still describe the old texture.
void Baker::writeDescriptors() {
  const D3D12_CPU_DESCRIPTOR_HANDLE start = heap->GetCPUDescriptorHandleForHeapStart();
  const auto slot = [&](std::uint32_t i) { return D3D12_CPU_DESCRIPTOR_HANDLE{start.ptr + std::size_t{i} * descriptorIncrement}; };
  const auto volumeView = [&](ID3D12Resource* volume, DXGI_FORMAT format, std::uint32_t srvSlot, std::uint32_t uavSlot,
                              std::uint32_t depth) {
    D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
    srv.Format = format;
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE3D;
    srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    srv.Texture3D = {0, 1, 0.0f};
    device->CreateShaderResourceView(volume, &srv, slot(srvSlot));
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
    uav.Format = format;
    uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE3D;
    // The last value is the number of depth slices, so one view covers the whole volume.
    uav.Texture3D = {0, 0, depth};
    device->CreateUnorderedAccessView(volume, nullptr, &uav, slot(uavSlot));
  };
  namespace kc = kernels::clouds;
  volumeView(noiseBase.Get(), DXGI_FORMAT_R8G8B8A8_UNORM, 0, 7, kc::kBaseNoiseSize);
  volumeView(noiseDetail.Get(), DXGI_FORMAT_R8G8B8A8_UNORM, 1, 8, kc::kDetailNoiseSize);
  volumeView(noiseBroad.Get(), DXGI_FORMAT_R16_UNORM, 2, 9, kc::kBroadNoiseSize);
  const auto bufferView = [&](ID3D12Resource* buffer, std::uint32_t elements, std::uint32_t viewSlot) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
    // A structured view has no format of its own; its layout comes from the stride of 16 bytes.
    uav.Format = DXGI_FORMAT_UNKNOWN;
    uav.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
    uav.Buffer = {0, elements, 16, 0, D3D12_BUFFER_UAV_FLAG_NONE};
    device->CreateUnorderedAccessView(buffer, nullptr, &uav, slot(viewSlot));
  };
  bufferView(environment.Get(), kc::kMapWidth * kc::kMapHeight, 3);
  bufferView(groundSums.Get(), kc::kGroundSumRecords, 6);
  const auto textureView = [&](ID3D12Resource* texture, DXGI_FORMAT format, std::uint32_t viewSlot) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
    uav.Format = format;
    uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    uav.Texture2D = {0, 0};
    device->CreateUnorderedAccessView(texture, nullptr, &uav, slot(viewSlot));
  };
  // Before the first backdrop pass there is no texture, and D3D12 then makes a null view from the
  // description alone.
  textureView(backdrop.Get(), DXGI_FORMAT_R32_UINT, 4);
  textureView(cloudShadow.Get(), DXGI_FORMAT_R16_FLOAT, 5);
}

// Records the asked passes without submitting anything. Resources that the list needs but the
// baker no longer holds are added to releases, and the caller must keep them until the GPU has
// finished the list.
void Baker::record(ID3D12GraphicsCommandList* list, const CloudBakeParameters& p,
                   std::vector<ComPtr<ID3D12Resource>>& releases) {
  using namespace cloud_gpu_baker_local;
  // 1. The backdrop texture of the asked width.
  if (p.backdropPass && p.backdropWidth != backdropWidth) {
    const std::uint32_t width = std::max<std::uint32_t>(4, p.backdropWidth);
    ComPtr<ID3D12Resource> made =
        createBakeTexture(device, D3D12_RESOURCE_DIMENSION_TEXTURE2D, width, width / 4 + 2, 1, DXGI_FORMAT_R32_UINT,
                          D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, "cloudBackdrop");
    // The old texture stays alive until the recorded work that may still read it has run.
    if (backdrop) releases.push_back(backdrop);
    backdrop = std::move(made);
    // The width as asked is stored, not the one raised to 4, so that the same small request does
    // not rebuild the texture every time.
    backdropWidth = p.backdropWidth;
    writeDescriptors();
  }

  // 2. The constants, and what the renderer keeps of them.
  CloudBakeConstants copies[3];
  // One copy each for the map, the backdrop and the shadow, differing only in their per-pass
  // fields. The backdrop copy uses the width updated in step 1, so it has to come after it.
  copies[0] = makeCloudBakeConstants(p);
  copies[1] = copies[0];
  copies[2] = copies[0];
  setPassFields(copies[1], 1, p, backdropWidth);
  setPassFields(copies[2], 2, p, backdropWidth);
  const CloudBakeConstants& c = copies[0];
  shadowPlacement = {c.shadowOrigin[0], c.shadowOrigin[1], 1.0f / c.shadowExtent, c.base};
  sceneWindow = c.sceneWindow;
  windOffset = c.windOffset;

  // 3. The constant buffer.
  ComPtr<ID3D12Resource> constants = createBakeBuffer(device, kernels::clouds::kConstantBufferBytes,
                                                      D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
  void* mapped = nullptr;
  throwIfBakeFailed(constants->Map(0, nullptr, &mapped), "constants map");
  for (int i = 0; i < 3; ++i) {
    // Each copy is bound by its address, which D3D12 requires to be a multiple of 256, so the
    // stride must be one too.
    std::memcpy(static_cast<std::uint8_t*>(mapped) + i * kernels::clouds::kCopyStride, &copies[i], sizeof(copies[i]));
  }
  constants->Unmap(0, nullptr);
  releases.push_back(constants);
  const D3D12_GPU_VIRTUAL_ADDRESS constantsAddress = constants->GetGPUVirtualAddress();

  // 4. Bindings.
  ID3D12DescriptorHeap* heaps[] = {heap.Get()};
  list->SetDescriptorHeaps(1, heaps);
  // Setting a root signature drops earlier root arguments, so the table and the constants are
  // bound after it.
  list->SetComputeRootSignature(rootSignature.Get());
  list->SetComputeRootDescriptorTable(1, heap->GetGPUDescriptorHandleForHeapStart());
  list->SetComputeRootConstantBufferView(0, constantsAddress);
  // Every stage is followed by a stamp even when it is skipped, so a stamp's index keeps its
  // meaning and the count ends at 6.
  UINT stamp = 0;
  const auto timestamp = [&] {
    if (timestampHeap) list->EndQuery(timestampHeap.Get(), D3D12_QUERY_TYPE_TIMESTAMP, stamp++);
  };
  const auto transition = [&](ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Transition = {resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, before, after};
    list->ResourceBarrier(1, &barrier);
  };
  const auto uavBarrier = [&](ID3D12Resource* resource) {
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    barrier.UAV.pResource = resource;
    list->ResourceBarrier(1, &barrier);
  };
  constexpr auto kUav = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  constexpr auto kRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
  timestamp();

  // 5. Noise, once.
  if (!noiseReady) {
    list->SetPipelineState(pipelines[0].Get());
    list->Dispatch(32, 32, 32);
    list->SetPipelineState(pipelines[1].Get());
    list->Dispatch(16, 16, 16);
    for (ID3D12Resource* volume : {noiseBase.Get(), noiseDetail.Get(), noiseBroad.Get()}) transition(volume, kUav, kRead);
    // Set when the work is recorded, not when it has run, so the caller has to execute this list
    // for the volumes to hold noise.
    noiseReady = true;
  }
  timestamp();

  // 6. Map.
  if (p.mapPass) {
    // The map stays in the unordered access state past this block; step 7, under the same
    // condition, returns it to the read state.
    transition(environment.Get(), kRead, kUav);
    list->SetPipelineState(pipelines[2].Get());
    list->Dispatch(128, 32, 1);
    // Makes the ground kernels wait for the finished map.
    uavBarrier(environment.Get());
  }
  timestamp();

  // 7. Ground sums and fill, the readback.
  if (p.mapPass) {
    list->SetPipelineState(pipelines[3].Get());
    list->Dispatch(1, 1, 1);
    // The fill kernel must see the complete sums. This buffer never leaves the unordered access
    // state, so a barrier is enough.
    uavBarrier(groundSums.Get());
    list->SetPipelineState(pipelines[4].Get());
    list->Dispatch(128, 32, 1);
    uavBarrier(environment.Get());
    if (p.mapReadback) {
      // The copy needs its own state, so the map goes from write to copy source to read, and
      // without a readback straight from write to read.
      transition(environment.Get(), kUav, D3D12_RESOURCE_STATE_COPY_SOURCE);
      list->CopyBufferRegion(mapReadback.Get(), 0, environment.Get(), 0, kMapBytes);
      transition(environment.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, kRead);
      readbackPending = true;
    } else {
      transition(environment.Get(), kUav, kRead);
    }
  }
  timestamp();

  // 8. Backdrop rows.
  if (p.backdropPass && backdrop && copies[1].rowCount > 0) {
    // Only the constants address changes; the descriptor table stays bound. This step is also
    // skipped when no rows are left to do.
    list->SetComputeRootConstantBufferView(0, constantsAddress + kernels::clouds::kCopyStride);
    transition(backdrop.Get(), kRead, kUav);
    list->SetPipelineState(pipelines[5].Get());
    // Rounded up to whole groups of 16: 1026 rows need 65 groups.
    list->Dispatch((copies[1].imageWidth + 15) / 16, (copies[1].rowCount + 15) / 16, 1);
    transition(backdrop.Get(), kUav, kRead);
  }
  timestamp();

  // 9. Shadow map.
  if (p.shadowPass) {
    list->SetComputeRootConstantBufferView(0, constantsAddress + 2 * kernels::clouds::kCopyStride);
    transition(cloudShadow.Get(), kRead, kUav);
    list->SetPipelineState(pipelines[6].Get());
    list->Dispatch(128, 128, 1);
    transition(cloudShadow.Get(), kUav, kRead);
  }
  timestamp();

  // 10.
  if (timestampHeap && timestampReadback) {
    list->ResolveQueryData(timestampHeap.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 0, stamp, timestampReadback.Get(), 0);
    // Timings count as available only when all six stamps were taken.
    timingsPending = stamp == 6;
  }
}

// Hands over the map once for each recorded readback and returns false when none is waiting. The
// caller must first wait for the GPU to finish the list, as nothing here does. The result is four
// floats per texel, 2097152 in all.
bool Baker::readbackMap(std::vector<float>& floats) {
  using namespace cloud_gpu_baker_local;
  if (!readbackPending) return false;
  // Cleared before mapping, so a failure throws once and is not tried again by the next call.
  readbackPending = false;
  void* mapped = nullptr;
  throwIfBakeFailed(mapReadback->Map(0, nullptr, &mapped), "readback map");
  floats.resize(kMapBytes / sizeof(float));
  std::memcpy(floats.data(), mapped, kMapBytes);
  mapReadback->Unmap(0, nullptr);
  return true;
}

// Returns the milliseconds of the five stages and then the total, or zeros when nothing is
// pending, the frequency is unset or mapping fails. Like the map, the stamps are valid only after
// the list has run, and they are given out once.
std::array<double, 6> Baker::readTimings() {
  std::array<double, 6> out{};
  const bool pending = timingsPending;
  timingsPending = false;
  if (!pending || !timestampHeap || !timestampReadback || timestampFrequency == 0) return out;
  void* mapped = nullptr;
  if (FAILED(timestampReadback->Map(0, nullptr, &mapped))) return out;
  std::array<std::uint64_t, 6> t{};
  std::memcpy(t.data(), mapped, sizeof(t));
  timestampReadback->Unmap(0, nullptr);
  const auto ms = [&](std::uint64_t from, std::uint64_t to) {
    // The comparison keeps an unsigned difference from wrapping when stamps are out of order.
    // 25000 ticks at a frequency of 10000000 make 2.5 ms.
    return to > from ? static_cast<double>(to - from) * 1000.0 / static_cast<double>(timestampFrequency) : 0.0;
  };
  // Stamps: 0 start, 1 after the noise, 2 the map, 3 the ground, 4 the backdrop, 5 the shadow.
  out = {ms(t[0], t[1]), ms(t[1], t[2]), ms(t[2], t[3]), ms(t[3], t[4]), ms(t[4], t[5]), ms(t[0], t[5])};
  return out;
}

}  // namespace cloud_gpu
