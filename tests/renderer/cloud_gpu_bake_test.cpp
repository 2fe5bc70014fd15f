// The GPU cloud bake: the constant block, the renderer's full bake and bands, the fall-back to the CPU
// bake, the alias job, and what the kernels bake checked against the CPU: the clear sky, the ground's
// integral of the map, and the shadow map against the transmittance through the same volumes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

#include "documents/lighting_settings.h"
#include "gpu/gpu_test_support.h"
#include "kernels/cloud_density.h"
#include "kernels/kernel_registry.h"
#include "platform/cpu_features.h"
#include "platform/folders.h"
#include "platform/half_float.h"
#include "renderer/cloud_gpu_baker.h"
#include "renderer/environment_map.h"
#include "renderer/renderer.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_key.h"
#include "renderer/sky_parameters.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"
#include "support/frame_request_edit.h"

namespace cloud_gpu_bake_test {

namespace {

using kernels::clouds::CloudBakeConstants;
constexpr double kPi = std::numbers::pi;

LightingSettings cloudy(float coverage = 0.5f, float shadows = 3.0f) {
  LightingSettings s;
  s.skyMode = 1.0f;
  s.sunIntensity = 1.0f;
  s.sunElevation = 45.0f;
  s.sunAzimuth = 30.0f;
  s.cloudsEnabled = 1.0f;
  s.cloudCoverage = coverage;
  s.cloudDensity = 0.3f;
  s.cloudShadows = shadows;  // 3: shadows on, no scene window
  return s;
}

// A renderer on the CPU device that reads the kernel files of the folder, its list open.
std::unique_ptr<Renderer> cloudRenderer(const std::filesystem::path& folder = platform::executableFolder()) {
  auto r = test_support::makeCpuRenderer();
  r->kernelSets().setSource(folder, false, false);
  r->resetCommandList();
  return r;
}

// One frame's sky step, run to its end; the list is open again afterwards.
void skyFrame(Renderer& r, const LightingSettings& s) {
  r.updateEnvironmentForSky(s);
  r.submitAndWait();
  r.resetCommandList();
}

template <typename T>
std::vector<T> readAs(Renderer& r, ID3D12Resource* resource) {
  const std::vector<unsigned char> bytes =
      test_support::readBack(r, resource, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The renderer's parameters of a record (no scene: centre 0, radius 50).
cloud_gpu::CloudBakeParameters parametersOf(const LightingSettings& s) {
  cloud_gpu::CloudBakeParameters p;
  p.sky = makeSkyParameters(s, 1);
  return p;
}

// A baker of its own on the renderer's device, for the tests that judge one pass: it records only the
// passes it is asked for (the noise volumes with its first record).
std::unique_ptr<cloud_gpu::Baker> passBaker(Renderer& r) {
  auto baker = std::make_unique<cloud_gpu::Baker>();
  std::string error;
  EXPECT_TRUE(baker->init(r.device.Get(), r.kernelSets().folder(), error)) << error;
  return baker;
}

// Records the passes p asks for on the renderer's list and runs them; the list is open again afterwards.
void runPasses(Renderer& r, cloud_gpu::Baker& baker, const cloud_gpu::CloudBakeParameters& p) {
  baker.record(r.commandList.Get(), p, r.uploadStaging);
  r.submitAndWait();
  r.resetCommandList();
}

// The parameters of a record of the shadow map alone.
cloud_gpu::CloudBakeParameters shadowPassOf(const LightingSettings& s) {
  cloud_gpu::CloudBakeParameters p = parametersOf(s);
  p.shadowPass = true;
  return p;
}

// Replaces the seven cloud kernels by ones that do nothing while it lives.
class IdleCloudKernels {
 public:
  IdleCloudKernels() {
    for (const char* file : cloud_gpu::kCloudKernelFiles) {
      const std::string entry = std::string(file).substr(0, std::string(file).size() - 5);
      saved_.push_back(*kernels::findKernel(entry));
      kernels::KernelInfo idle = saved_.back();
      idle.function = [](const kernels::DispatchContext&, kernels::GroupId) {};
      kernels::registerKernel(idle);
    }
  }
  ~IdleCloudKernels() {
    for (const kernels::KernelInfo& k : saved_) kernels::registerKernel(k);
  }

 private:
  std::vector<kernels::KernelInfo> saved_;
};

}  // namespace

TEST(CloudGpuBake, CoverageTableAndConstantBlock) {
  struct Row {
    float in, out;
  };
  for (const Row row : {Row{0.0f, 0.0f}, Row{0.003f, 0.05f}, Row{0.1f, 0.2f + 0.05f * 0.016f / 0.056f},
                        Row{0.45f, 0.45f}, Row{0.999f, 1.0f}, Row{0.9995f, 1.175f}, Row{1.0f, 1.35f},
                        Row{-1.0f, 0.0f}, Row{7.0f, 1.35f}}) {
    EXPECT_NEAR(cloud_gpu::remapCloudCoverage(row.in), row.out, 1e-4f) << row.in;
  }

  LightingSettings s = cloudy(0.45f);
  s.cloudAltitude = 10.0f;  // clamped to 50
  s.cloudThickness = 900.0f;
  s.cloudScale = 100.0f;  // clamped to 50 km
  s.cloudSeed = 3.0f;
  s.cloudOffsetX = 7.0f;
  s.cloudWindSpeed = 2.0f;
  s.cloudTime = 10.0f;
  s.cloudWindDirection = 90.0f;
  cloud_gpu::CloudBakeParameters p = parametersOf(s);
  p.sceneCentre = {10.0f, 20.0f, 5.0f};
  p.sceneRadius = 50.0f;
  p.backdropWidth = 8192;
  p.firstRow = 2000;
  p.rowCount = 132;
  p.quality = 1;
  CloudBakeConstants c = cloud_gpu::makeCloudBakeConstants(p);
  const auto at = [&](std::size_t offset) {
    float v = 0;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&c) + offset, 4);
    return v;
  };
  EXPECT_EQ(at(176), 50.0f);
  EXPECT_EQ(at(180), 950.0f);
  EXPECT_EQ(at(184), 50000.0f);
  EXPECT_NEAR(at(188), 0.3f * 0.045f, 1e-7f);
  EXPECT_NEAR(at(192), 0.45f, 1e-6f);
  EXPECT_NEAR(at(208), 7.0f + 20.0f, 1e-4f);  // the offset and the wind's travel towards +x
  EXPECT_NEAR(at(216), std::fmod(3.0 * 0.6180339887 * 97.0, 997.0), 1e-3);
  EXPECT_NEAR(at(220), std::fmod(3.0 * 0.7548776662 * 89.0, 991.0), 1e-3);
  EXPECT_NEAR(at(248), 27.0f * 1.6f, 1e-3f);
  EXPECT_NEAR(at(108), 35148.26175869121 / 2.5, 1e-2);
  EXPECT_EQ(at(140), 1.0f);
  EXPECT_EQ(at(300), 1024.0f);
  // The shadow map over the scene: its origin where the sun ray from the scene's centre meets the
  // base, its extent from the radius and the sun's slant.
  const double sz = c.sunDirection[2];
  EXPECT_NEAR(at(288), 10.0 + c.sunDirection[0] * (50.0 - 5.0) / sz, 1e-2);
  EXPECT_NEAR(at(296), std::clamp(2.0 * 50.0 * (std::sqrt(1.0 - sz * sz) / sz + 1.0) + 200.0, 300.0, 40000.0), 1e-2);
  // Per-pass fields of the three copies.
  EXPECT_EQ(c.imageWidth, 1024u);
  EXPECT_EQ(c.imageHeight, 512u);
  EXPECT_NEAR(c.quality[1], 48.0f, 0.0f);
  cloud_gpu::setPassFields(c, 1, p, 8192);
  EXPECT_EQ(c.imageWidth, 8192u);
  EXPECT_EQ(c.imageHeight, 2050u);
  EXPECT_EQ(c.firstRow, 2000u);
  EXPECT_EQ(c.rowCount, 50u);  // what is left of the rows
  EXPECT_EQ(c.quality, (std::array<float, 3>{1.5f, 192.0f, 4.0f}));
  p.rowCount = -1;
  p.firstRow = 0;
  p.quality = 0;
  cloud_gpu::setPassFields(c, 1, p, 8192);
  EXPECT_EQ(c.rowCount, 2050u);
  EXPECT_EQ(c.quality, (std::array<float, 3>{1.0f, 128.0f, 2.0f}));
  cloud_gpu::setPassFields(c, 2, p, 8192);
  EXPECT_EQ(c.imageWidth, 0u);
  EXPECT_EQ(c.quality, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
}

// A full bake, then the backdrop in bands of 132 (13 times), 66 (twice), 33 (four times) and the last
// 70; the state code is 2 until the backdrop completes and 3 afterwards. The high-quality mode then
// bakes the backdrop again from row 0 in one record.
TEST(CloudGpuBake, TheBackdropFillsInBandsAndAgainAtHighQuality) {
  const IdleCloudKernels idle;
  gpu_test::LogCapture log;
  auto r = cloudRenderer();
  const LightingSettings s = cloudy();
  skyFrame(*r, s);
  ASSERT_TRUE(r->clouds.baker());
  EXPECT_EQ(r->skyEnvironment.map().Get(), r->clouds.baker()->environment.Get());
  EXPECT_EQ(r->clouds.stateCode(), 2);
  std::vector<std::uint32_t> bands;
  for (int frame = 0; frame < 25 && r->clouds.stateCode() != 3; ++frame) {
    const std::uint32_t before = r->clouds.backdropRows();
    EXPECT_EQ(r->clouds.stateCode(), 2);
    skyFrame(*r, s);
    bands.push_back(r->clouds.backdropRows() - before);
  }
  std::vector<std::uint32_t> expected(13, 132);
  expected.insert(expected.end(), {66, 66, 33, 33, 33, 33, 70});
  EXPECT_EQ(bands, expected);
  EXPECT_EQ(r->clouds.stateCode(), 3);
  skyFrame(*r, s);  // complete: nothing more to record
  const std::vector<std::string> lines = log.starting("CLOUD GPU BAKE ");
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0].rfind("CLOUD GPU BAKE full rows=0/2050 backdrop=0 quality=0 shadow=1 scene_radius=50.0 record_ms=", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("CLOUD GPU BAKE band rows=132/2050 backdrop=1 quality=0 shadow=0 scene_radius=50.0", 0), 0u)
      << lines[1];

  test_support::editFrameRequest(*r, [&](FrameRequest& q) { q.highQualityFrame = true; });
  skyFrame(*r, s);
  const std::vector<std::string> again = log.starting("CLOUD GPU BAKE ");
  ASSERT_EQ(again.size(), 22u);
  EXPECT_EQ(again.back().rfind("CLOUD GPU BAKE band rows=2050/2050 backdrop=1 quality=1", 0), 0u) << again.back();
  EXPECT_EQ(r->clouds.stateCode(), 3);
  EXPECT_EQ(r->clouds.backdropQuality(), 1);
  // The high-quality mode made sure the alias table belongs to the map.
  EXPECT_EQ(r->clouds.aliasKey(), r->skyEnvironment.key());

  // Turning the clouds off hands the sky back to the CPU path.
  LightingSettings clear = s;
  clear.cloudsEnabled = 0.0f;
  skyFrame(*r, clear);
  EXPECT_FALSE(r->clouds.gpuBakeDone());
  EXPECT_EQ(r->clouds.stateCode(), 0);
  EXPECT_FALSE(r->clouds.baker()->backdrop);
  EXPECT_NE(r->skyEnvironment.map().Get(), r->clouds.baker()->environment.Get());
}

// A kernel file missing from the kernel folder: one line, then the CPU bake for the renderer's life.
TEST(CloudGpuBake, AMissingKernelFileLeavesTheCpuBake) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "cloud-kernels";
  test_support::copyBuiltKernels(folder);
  std::filesystem::remove(folder / "sky-clouds-shadow.dxil");
  gpu_test::LogCapture log;
  auto r = cloudRenderer(folder);
  LightingSettings s = cloudy(0.0f);  // no cumulus: the CPU backdrop job started on the way stays short
  skyFrame(*r, s);
  s.sunElevation = 50.0f;
  skyFrame(*r, s);
  EXPECT_EQ(log.starting("CLOUD GPU unavailable"),
            std::vector<std::string>{"CLOUD GPU unavailable (missing sky-clouds-shadow.dxil): CPU cloud bake"});
  EXPECT_EQ(log.starting("SKY BAKE mode=1 clouds=1 ").size(), 2u);
  EXPECT_TRUE(log.starting("CLOUD GPU BAKE").empty());
  EXPECT_FALSE(r->clouds.baker());
  std::filesystem::remove_all(folder);
}

// An alias table for a key that is no longer current is dropped when polled; a thread's failure is
// rethrown into the frame.
TEST(CloudGpuBake, AStaleAliasTableIsDroppedAndAFailureRethrown) {
  gpu_test::LogCapture log;
  auto r = test_support::makeCpuRenderer();
  SkyKey bound{};
  bound[0] = 1.0f;
  r->skyEnvironment.adoptDeviceMap(bound, nullptr);  // a map of the device for the key, no alias table yet
  r->resetCommandList();
  const auto install = [&](float keyValue) {
    SkyKey key{};
    key[0] = keyValue;
    std::promise<std::vector<EnvironmentAliasRecord>> promise;
    r->clouds.takeAliasJob(key, promise.get_future());
    return promise;
  };
  const auto poll = [&](bool wait) { r->clouds.pollAlias(r->cloudHost(), r->skyEnvironment, wait); };
  auto stale = install(2.0f);
  stale.set_value(std::vector<EnvironmentAliasRecord>(4));
  poll(false);
  EXPECT_FALSE(r->clouds.aliasJob());
  EXPECT_FALSE(r->skyEnvironment.alias());
  EXPECT_TRUE(log.starting("CLOUD GPU ALIAS").empty());

  auto current = install(1.0f);
  poll(false);  // not ready: kept
  EXPECT_TRUE(r->clouds.aliasJob());
  current.set_value(std::vector<EnvironmentAliasRecord>(4));
  poll(false);
  EXPECT_TRUE(r->skyEnvironment.alias());
  EXPECT_EQ(r->skyEnvironment.importance(), 1);
  EXPECT_EQ(r->clouds.aliasKey(), bound);
  EXPECT_EQ(log.starting("CLOUD GPU ALIAS wait_ms=").size(), 1u);

  auto failing = install(1.0f);
  failing.set_exception(std::make_exception_ptr(std::runtime_error("alias failed")));
  EXPECT_THROW(poll(true), std::runtime_error);
  r->submitAndWait();
}

// Without cumulus and cirrus the GPU map's sky is the CPU's bakeSky; its ground is the integral of
// the map's sky times the albedo over pi, with the sun's direct light.
TEST(CloudGpuBake, TheClearMapIsTheCpuSkyAndItsGroundTheIntegralOfIt) {
  auto r = cloudRenderer();
  LightingSettings s = cloudy(0.0f, 0.0f);
  s.cloudCirrus = 0.0f;
  skyFrame(*r, s);
  ASSERT_TRUE(r->clouds.gpuBakeDone());
  const std::vector<float> map = readAs<float>(*r, r->clouds.baker()->environment.Get());
  SkyParameters clear = makeSkyParameters(s, 1);
  clear.cloudsOn = false;
  const std::vector<float> cpu = bakeSky(clear);
  ASSERT_EQ(map.size(), cpu.size());
  double worst = 0.0;
  for (std::size_t t = 0; t < 1024 * 256; ++t) {
    for (int k = 0; k < 3; ++k) {
      worst = std::max(worst, static_cast<double>(std::abs(map[t * 4 + k] - cpu[t * 4 + k]) / std::max(1e-6f, cpu[t * 4 + k])));
    }
  }
  EXPECT_LT(worst, 0.01);
  EXPECT_GT(r->clouds.gpuKey()[10], 0.0f);
}

TEST(CloudGpuBake, TheGroundIsTheIntegralOfTheCloudyMap) {
  auto r = cloudRenderer();
  const LightingSettings s = cloudy(0.6f, 0.0f);  // shadows off: the sun reaches the ground whole
  skyFrame(*r, s);
  const std::vector<float> map = readAs<float>(*r, r->clouds.baker()->environment.Get());
  // The irradiance by the midpoint rule in theta and phi (sin theta dtheta dphi).
  std::array<double, 3> e{};
  const double dTheta = kPi / 512.0, dPhi = 2.0 * kPi / 1024.0;
  for (std::size_t row = 0; row < 256; ++row) {
    const double theta = (row + 0.5) * dTheta;
    for (std::size_t column = 0; column < 1024; ++column) {
      for (int k = 0; k < 3; ++k) e[k] += map[(row * 1024 + column) * 4 + k] * std::cos(theta) * std::sin(theta) * dTheta * dPhi;
    }
  }
  const CloudBakeConstants c = cloud_gpu::makeCloudBakeConstants(parametersOf(s));
  SkyParameters clear = makeSkyParameters(s, 1);
  clear.cloudsOn = false;
  const std::vector<float> sky = bakeSky(clear);
  std::size_t clouded = 0;
  for (std::size_t t = 0; t < 1024 * 256; ++t) clouded += std::abs(map[t * 4 + 1] - sky[t * 4 + 1]) > 0.1f * sky[t * 4 + 1];
  EXPECT_GT(clouded, 1024u * 256u / 10u) << "clouds in the sky";
  for (int k = 0; k < 3; ++k) {
    const double ground = (c.directSunColour[k] * c.sunDirection[2] + e[k]) * c.groundAlbedo / kPi;
    EXPECT_NEAR(map[(300 * 1024 + 5) * 4 + k], ground, 0.005 * ground) << k;
    EXPECT_EQ(map[(511 * 1024 + 1023) * 4 + k], map[(300 * 1024 + 5) * 4 + k]);
  }
}

namespace {

// The volumes read back, sampled trilinearly with wrap-around as the baker's sampler does.
struct HostVolumes {
  std::vector<std::uint8_t> baseTexels, detailTexels;
  std::vector<std::uint16_t> broadTexels;

  template <typename Fetch>
  static std::array<float, 4> trilinear(std::uint32_t n, float u, float v, float w, Fetch fetch) {
    const float c[3] = {u * n - 0.5f, v * n - 0.5f, w * n - 0.5f};
    std::array<float, 4> out{};
    for (int corner = 0; corner < 8; ++corner) {
      float weight = 1.0f;
      std::uint32_t index[3];
      for (int a = 0; a < 3; ++a) {
        const float f = std::floor(c[a]);
        const int bit = (corner >> a) & 1;
        weight *= bit ? c[a] - f : 1.0f - (c[a] - f);
        const auto i = static_cast<std::int64_t>(f) + bit;
        index[a] = static_cast<std::uint32_t>(((i % n) + n) % n);
      }
      const std::array<float, 4> t = fetch(index[0], index[1], index[2]);
      for (int k = 0; k < 4; ++k) out[k] += weight * t[k];
    }
    return out;
  }
  static std::array<float, 4> rgba(const std::vector<std::uint8_t>& texels, std::uint32_t n, std::uint32_t x,
                                   std::uint32_t y, std::uint32_t z) {
    const std::uint8_t* p = &texels[((std::size_t{z} * n + y) * n + x) * 4];
    return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
  }
  std::array<float, 4> base(float u, float v, float w) const {
    return trilinear(128, u, v, w, [&](auto x, auto y, auto z) { return rgba(baseTexels, 128, x, y, z); });
  }
  std::array<float, 4> detail(float u, float v, float w) const {
    return trilinear(64, u, v, w, [&](auto x, auto y, auto z) { return rgba(detailTexels, 64, x, y, z); });
  }
  float broad(float u, float v, float w) const {
    return trilinear(128, u, v, w, [&](auto x, auto y, auto z) {
      return std::array<float, 4>{broadTexels[(std::size_t{z} * 128 + y) * 128 + x] / 65535.0f, 0, 0, 0};
    })[0];
  }
};

// The noise volumes of a baker on the renderer's device, read back.
HostVolumes volumesOf(Renderer& r, cloud_gpu::Baker& baker) {
  HostVolumes volumes;
  volumes.baseTexels = readAs<std::uint8_t>(r, baker.noiseBase.Get());
  volumes.detailTexels = readAs<std::uint8_t>(r, baker.noiseDetail.Get());
  volumes.broadTexels = readAs<std::uint16_t>(r, baker.noiseBroad.Get());
  return volumes;
}

}  // namespace

// Each shadow texel is the transmittance along the sun through the same volumes, integrated on the CPU
// with fine steps; moving the clouds by cloudOffsetX moves the shadow map's pattern by as much.
TEST(CloudGpuBake, TheShadowMapIsTheTransmittanceThroughTheVolumesAndMovesWithTheClouds) {
  auto r = cloudRenderer();
  LightingSettings s = cloudy(0.6f, 3.0f);
  skyFrame(*r, s);
  ASSERT_TRUE(r->clouds.gpuShadowOn());
  const std::vector<std::uint16_t> shadow = readAs<std::uint16_t>(*r, r->clouds.baker()->cloudShadow.Get());
  ASSERT_EQ(shadow.size(), 1024u * 1024u);
  const HostVolumes volumes = volumesOf(*r, *r->clouds.baker());
  ASSERT_EQ(volumes.baseTexels.size(), 128u * 128u * 128u * 4u);

  const CloudBakeConstants c = cloud_gpu::makeCloudBakeConstants(parametersOf(s));
  const kernels::clouds::CloudField<HostVolumes> field(c, volumes);
  double darkest = 1.0;
  for (std::uint32_t j = 40; j < 1024; j += 97) {
    for (std::uint32_t i = 13; i < 1024; i += 89) {
      const float x = c.shadowOrigin[0] + ((i + 0.5f) / 1024.0f - 0.5f) * c.shadowExtent;
      const float y = c.shadowOrigin[1] + ((j + 0.5f) / 1024.0f - 0.5f) * c.shadowExtent;
      const double reference = field.columnTransmittance(x, y, c.sunDirection, 512);
      const double texel = platform::halfToFloat(shadow[j * 1024 + i]);
      EXPECT_NEAR(texel, reference, 0.02) << i << " " << j;
      darkest = std::min(darkest, reference);
    }
  }
  EXPECT_LT(darkest, 0.7) << "the texels checked include shadow";

  // The clouds moved by 24 texels' width along +x.
  s.cloudOffsetX = 24.0f * c.shadowExtent / 1024.0f;
  skyFrame(*r, s);
  const std::vector<std::uint16_t> moved = readAs<std::uint16_t>(*r, r->clouds.baker()->cloudShadow.Get());
  double difference = 0.0, unmoved = 0.0;
  std::size_t n = 0;
  for (std::uint32_t j = 0; j < 1024; j += 7) {
    for (std::uint32_t i = 0; i + 24 < 1024; i += 5) {
      difference += std::abs(platform::halfToFloat(moved[j * 1024 + i + 24]) - platform::halfToFloat(shadow[j * 1024 + i]));
      unmoved += std::abs(platform::halfToFloat(moved[j * 1024 + i]) - platform::halfToFloat(shadow[j * 1024 + i]));
      ++n;
    }
  }
  EXPECT_LT(difference / n, 0.005);
  EXPECT_GT(unmoved / n, 10.0 * difference / n);
}

// The shadow kernel marches the texels of a group side by side and leaves out the steps where no cloud
// can be; every texel is still the march of kShadowSteps steps through the same volumes, to the
// precision of its half float: without and with the scene window, and with a cloud scale so small and
// a sun so low that a row of a group spans more noise texels than the bounds of its steps look at.
// The shadow pass is recorded alone (the volumes do not depend on the settings).
TEST(CloudGpuBake, EveryShadowTexelIsTheMarchOfItsColumn) {
  struct Case {
    float coverage, density, shadows, elevation, scale;
  };
  auto r = cloudRenderer();
  const auto baker = passBaker(*r);
  for (const Case k : {Case{0.6f, 0.3f, 3.0f, 45.0f, 1.0f}, Case{0.5f, 0.3f, 1.0f, 12.0f, 1.0f},
                       Case{0.4f, 0.005f, 3.0f, 4.0f, 0.05f}}) {
    LightingSettings s = cloudy(k.coverage, k.shadows);
    s.cloudDensity = k.density;
    s.sunElevation = k.elevation;
    s.cloudScale = k.scale;
    runPasses(*r, *baker, shadowPassOf(s));
    const std::vector<std::uint16_t> shadow = readAs<std::uint16_t>(*r, baker->cloudShadow.Get());
    ASSERT_EQ(shadow.size(), 1024u * 1024u);
    const HostVolumes volumes = volumesOf(*r, *baker);
    const CloudBakeConstants c = cloud_gpu::makeCloudBakeConstants(parametersOf(s));
    const kernels::clouds::CloudField<HostVolumes> field(c, volumes);
    double lightest = 0.0, darkest = 1.0;
    for (std::uint32_t j = 3; j < 1024; j += 19) {
      for (std::uint32_t i = 0; i < 1024; i += 5) {
        const float x = c.shadowOrigin[0] + ((i + 0.5f) / 1024.0f - 0.5f) * c.shadowExtent;
        const float y = c.shadowOrigin[1] + ((j + 0.5f) / 1024.0f - 0.5f) * c.shadowExtent;
        const double t = field.columnTransmittance(x, y, c.sunDirection, kernels::clouds::kShadowSteps);
        const double expected = 1.0 - c.shadowStrength * (1.0 - t);
        ASSERT_NEAR(platform::halfToFloat(shadow[j * 1024 + i]), expected, 4e-4) << k.scale << " " << i << " " << j;
        lightest = std::max(lightest, expected);
        darkest = std::min(darkest, expected);
      }
    }
    EXPECT_GT(lightest - darkest, 0.1) << k.scale << ": the texels checked differ";
  }
}

// The noise volumes and the shadow pass make their texels in vector lanes where the processor has them
// and point by point where it has not; both give the same volumes, texel for texel, and the same map,
// with the scene window and with a low sun over small clouds. Each baker records the noise and the
// shadow map alone.
TEST(CloudGpuBake, TheShadowMapIsTheSameMarchedInLanesOrPointByPoint) {
  if (!platform::processorHasAvx2()) GTEST_SKIP() << "this processor has no AVX2";
  struct LanesBack {
    ~LanesBack() {
      kernels::clouds::allowShadowLanes(true);
      kernels::clouds::allowNoiseLanes(true);
    }
  } back;
  for (const float elevation : {45.0f, 4.0f}) {
    LightingSettings s = cloudy(elevation > 10.0f ? 0.6f : 0.4f, elevation > 10.0f ? 1.0f : 3.0f);
    s.sunElevation = elevation;
    s.cloudScale = elevation > 10.0f ? 1.0f : 0.05f;
    std::vector<std::vector<std::uint16_t>> maps;
    std::vector<HostVolumes> volumes;
    for (const bool lanes : {true, false}) {
      kernels::clouds::allowShadowLanes(lanes);
      kernels::clouds::allowNoiseLanes(lanes);
      auto r = cloudRenderer();
      const auto baker = passBaker(*r);
      runPasses(*r, *baker, shadowPassOf(s));
      maps.push_back(readAs<std::uint16_t>(*r, baker->cloudShadow.Get()));
      if (elevation > 10.0f) volumes.push_back(volumesOf(*r, *baker));
    }
    if (elevation > 10.0f) {
      EXPECT_EQ(volumes[0].baseTexels, volumes[1].baseTexels);
      EXPECT_EQ(volumes[0].detailTexels, volumes[1].detailTexels);
      EXPECT_EQ(volumes[0].broadTexels, volumes[1].broadTexels);
    }
    ASSERT_EQ(maps[0].size(), 1024u * 1024u);
    ASSERT_EQ(maps[1].size(), maps[0].size());
    float worst = 0.0f, darkest = 1.0f;
    for (std::size_t i = 0; i < maps[0].size(); ++i) {
      const float lanes = platform::halfToFloat(maps[0][i]), one = platform::halfToFloat(maps[1][i]);
      worst = std::max(worst, std::abs(lanes - one));
      darkest = std::min(darkest, lanes);
    }
    EXPECT_LE(worst, 4e-4f) << elevation;
    EXPECT_LT(darkest, 0.9f) << elevation << ": the map has shadows";
  }
}

// The sky map and the backdrop march their texels' rays in vector lanes where the processor has them
// and one by one where it has not; both give the same texels, relative to their values, with the scene
// window and with a low sun over small clouds. The backdrop is a narrow one, its rows down to the horizon.
// The map and the backdrop are recorded without the shadow pass, which they do not read.
TEST(CloudGpuBake, TheSkyIsTheSameMarchedInLanesOrRayByRay) {
  if (!platform::processorHasAvx2()) GTEST_SKIP() << "this processor has no AVX2";
  struct LanesBack {
    ~LanesBack() { kernels::clouds::allowSkyLanes(true); }
  } back;
  const auto rgb9e5 = [](std::uint32_t word, int k) {
    return std::ldexp(static_cast<float>((word >> (9 * k)) & 511u), static_cast<int>(word >> 27) - 24);
  };
  for (const float elevation : {45.0f, 4.0f}) {
    // Shadows off, with the scene window (0) and without it (2).
    LightingSettings s = cloudy(elevation > 10.0f ? 0.6f : 0.4f, elevation > 10.0f ? 0.0f : 2.0f);
    s.sunElevation = elevation;
    s.cloudScale = elevation > 10.0f ? 1.0f : 0.05f;
    std::vector<std::vector<float>> maps, backdrops;
    for (const bool lanes : {true, false}) {
      kernels::clouds::allowSkyLanes(lanes);
      auto r = cloudRenderer();
      const auto baker = passBaker(*r);
      cloud_gpu::CloudBakeParameters p = parametersOf(s);
      p.mapPass = true;
      runPasses(*r, *baker, p);
      maps.push_back(readAs<float>(*r, baker->environment.Get()));
      p.mapPass = false;
      p.backdropPass = true;
      p.backdropWidth = 512;
      runPasses(*r, *baker, p);
      std::vector<float> texels;
      for (const std::uint32_t word : readAs<std::uint32_t>(*r, baker->backdrop.Get())) {
        for (int k = 0; k < 3; ++k) texels.push_back(rgb9e5(word, k));
      }
      backdrops.push_back(texels);
    }
    // The difference of each channel relative to its texel's brightest; the backdrop's shared-exponent
    // words may round a channel one step of a 9-bit mantissa (1/256 of the brightest) apart.
    for (const auto* images : {&maps, &backdrops}) {
      const std::vector<float>& lanes = (*images)[0];
      const std::vector<float>& one = (*images)[1];
      ASSERT_EQ(lanes.size(), one.size());
      ASSERT_GT(lanes.size(), 0u);
      const std::size_t stride = images == &maps ? 4 : 3;
      double worst = 0.0;
      for (std::size_t i = 0; i < lanes.size(); ++i) {
        const std::size_t t = i / stride * stride;
        const float texel = std::max({1e-3f, one[t], one[t + 1], one[t + 2]});
        worst = std::max(worst, std::abs(static_cast<double>(lanes[i]) - one[i]) / texel);
      }
      EXPECT_LE(worst, images == &maps ? 1e-3 : 1.0 / 256 + 1e-3) << elevation;
    }
  }
}

// An interactive band marches a lattice of its texels and fills the rest between them. A band that
// starts two rows lower marches the rows the first one filled: the filled rows agree with the marched
// ones in their mean and in the means of blocks of 64 columns, near the zenith and halfway down the sky.
TEST(CloudGpuBake, AnInteractiveBandsFilledTexelsAgreeWithMarchedOnes) {
  auto r = cloudRenderer();
  const LightingSettings s = cloudy(0.5f, 3.0f);
  skyFrame(*r, s);
  cloud_gpu::CloudBakeParameters p = parametersOf(s);
  p.backdropPass = true;
  p.backdropWidth = 8192;
  const auto luminance = [](std::uint32_t word) {
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
      sum += std::ldexp(static_cast<double>((word >> (9 * k)) & 511u), static_cast<int>(word >> 27) - 24);
    }
    return sum;
  };
  constexpr std::uint32_t kRows = 16, kBlock = 64;
  for (const std::uint32_t first : {0u, 704u}) {
    std::vector<std::vector<std::uint32_t>> bands;
    for (const std::uint32_t shift : {0u, 2u}) {
      p.firstRow = first + shift;
      p.rowCount = kRows;
      r->clouds.baker()->record(r->commandList.Get(), p, r->uploadStaging);
      r->submitAndWait();
      r->resetCommandList();
      bands.push_back(readAs<std::uint32_t>(*r, r->clouds.baker()->backdrop.Get()));
    }
    double total[2] = {0, 0}, worst = 0.0;
    for (std::uint32_t bx = 0; bx < 8192; bx += kBlock) {
      double block[2] = {0, 0};
      for (std::uint32_t y = first + 2; y < first + kRows; y += 4) {
        for (std::uint32_t x = bx; x < bx + kBlock; x += 4) {
          for (int q = 0; q < 2; ++q) block[q] += luminance(bands[q][y * 8192 + x]);
        }
      }
      total[0] += block[0];
      total[1] += block[1];
      worst = std::max(worst, std::abs(block[0] - block[1]) / block[1]);
    }
    EXPECT_NEAR(total[0] / total[1], 1.0, 0.003) << first;
    EXPECT_LT(worst, 0.02) << first;
    // The texels did change between the two bands: the first band's rows were filled.
    EXPECT_NE(bands[0][(first + 2) * 8192 + 100], bands[1][(first + 2) * 8192 + 100]) << first;
  }
}

}  // namespace cloud_gpu_bake_test
