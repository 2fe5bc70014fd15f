// Paths per second of the path-tracing kernel "ray" on the CPU device:
// - BM_RayKernel against BM_ReferenceLoop, a straightforward reference path tracer on the same
//   triangles: one ray at a time through the ray-tracing library (rtcIntersect1 / rtcOccluded1),
//   Lambert surfaces, the same uniform environment light sampled with the same next-event estimation,
//   the same path depth and Russian roulette, parallel over rows on the same thread pool. Image
//   128 x 128, one sample per pixel per iteration; the counter "paths/s" compares.
// - BM_FrameAgainstLibraryPathtracer: a plane and a 400-segment sphere (159,202 triangles), diffuse
//   grey, a uniform environment, 1280 x 720, path length 4, samples per second through the whole frame
//   against the ray-tracing library's own path tracer (`pathtracer` of embree-tools) on the same
//   triangles written as an OBJ file, with the same size, samples, path length and thread count. The
//   two sides run one after the other, in alternating order (the machine may be shared); the library's time per
//   sample is the difference of a run of 1 + N samples and one of 1 sample, so its start, scene load
//   and structure build are left out. Counters: the medians of both rates and of the paired ratios.

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include "kernels/trace_math.h"
#include "platform/child_process.h"
#include "platform/text.h"
#include "paired_timing.h"
#include "trace_rig.h"

namespace {

using namespace trace_test;
using kernels::trace::V3;

constexpr std::uint32_t kSize = 128;
constexpr float kAlbedo = 0.7f;
constexpr float kEnvironment = 1.0f;
constexpr std::uint32_t kDepth = 4;

// A 5 x 5 grid of spheres on a floor: about 26,000 triangles.
std::vector<Mesh> sceneMeshes() {
  std::vector<Mesh> meshes;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      meshes.push_back(sphere(-4.0f + 2.0f * i, -4.0f + 2.0f * j, 0.8f, 0.8f, colourWord(kAlbedo, kAlbedo, kAlbedo), 0, 16, 34));
    }
  }
  meshes.push_back(quad({-20, -20, 0}, {40, 0, 0}, {0, 40, 0}, colourWord(kAlbedo, kAlbedo, kAlbedo)));
  return meshes;
}

std::uint32_t deviceThreads() {
  std::uint32_t threads = std::thread::hardware_concurrency();
  std::uint64_t configured = 0;
  if (const char* v = std::getenv("HALVANE_CPU_DEVICE_THREADS"); v && platform::parseUInt(v, configured) && configured > 0) {
    threads = static_cast<std::uint32_t>(configured);
  }
  return threads;
}

void setCamera(FrameBlock& frame) { lookAt(frame, {0, -11, 6}, {0, 0, 0}, 45.0f, kSize, kSize); }

void BM_RayKernel(benchmark::State& state) {
  Rig rig(kSize, kSize);
  rig.meshes = sceneMeshes();
  rig.lighting = defaultLighting(static_cast<float>(kDepth));
  rig.environment = uniformEnvironment(kEnvironment, kEnvironment, kEnvironment);
  setCamera(rig.frame);
  rig.build();
  std::uint32_t sample = 1;
  for (auto _ : state) rig.dispatch(1, sample++);
  state.counters["paths/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSize * kSize, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RayKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same triangles in one library scene, the same environment map.
struct Reference {
  std::vector<float> environment = uniformEnvironment(kEnvironment, kEnvironment, kEnvironment);
  // The map's texel in a direction (row 0 at the zenith), red channel.
  float environmentAt(V3 d) const {
    using namespace kernels::trace;
    const float theta = std::acos(std::clamp(d.z, -1.0f, 1.0f));
    const std::uint32_t row = std::min<std::uint32_t>(static_cast<std::uint32_t>(theta / kPi * 512), 511);
    float u = std::atan2(d.y, d.x) / (2.0f * kPi) + 0.5f;
    u -= std::floor(u);
    const std::uint32_t column = std::min<std::uint32_t>(static_cast<std::uint32_t>(u * 1024), 1023);
    return environment[4 * (std::size_t{row} * 1024 + column)];
  }
  RTCDevice device = rtcNewDevice(nullptr);
  RTCScene scene = rtcNewScene(device);
  Reference() {
    for (const Mesh& m : sceneMeshes()) {
      RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
      auto* v = static_cast<float*>(
          rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, m.positions.size() / 3));
      std::copy(m.positions.begin(), m.positions.end(), v);
      auto* idx = static_cast<unsigned*>(
          rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, m.indices.size() / 3));
      std::copy(m.indices.begin(), m.indices.end(), idx);
      rtcCommitGeometry(g);
      rtcAttachGeometry(scene, g);
      rtcReleaseGeometry(g);
    }
    rtcCommitScene(scene);
  }
  ~Reference() {
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
  }

  V3 normalAt(unsigned geometry, unsigned primitive) const {
    RTCGeometry g = rtcGetGeometry(scene, geometry);
    const auto* v = static_cast<const float*>(rtcGetGeometryBufferData(g, RTC_BUFFER_TYPE_VERTEX, 0));
    const auto* idx = static_cast<const unsigned*>(rtcGetGeometryBufferData(g, RTC_BUFFER_TYPE_INDEX, 0));
    V3 p[3];
    for (int k = 0; k < 3; ++k) {
      const unsigned i = idx[3 * primitive + k];
      p[k] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
    }
    return kernels::trace::normalize(kernels::trace::cross(p[1] - p[0], p[2] - p[0]));
  }

  // One path of the pixel: Lambert, uniform environment by next-event estimation and BSDF sampling
  // weighted with the power heuristic, Russian roulette beyond the path depth.
  float path(const FrameBlock& f, std::uint32_t x, std::uint32_t y, std::uint32_t sample) const {
    using namespace kernels::trace;
    SampleStream rng(y * kSize + x, sample, 0);
    const float px = (x + 0.5f) / kSize * 2 - 1, py = (y + 0.5f) / kSize * 2 - 1;
    const V3 forward{f.forward[0], f.forward[1], f.forward[2]}, right{f.right[0], f.right[1], f.right[2]},
        up{f.up[0], f.up[1], f.up[2]};
    V3 origin{f.eye[0], f.eye[1], f.eye[2]};
    V3 dir = normalize(forward + (right * px - up * (py / f.aspect)) * f.tanHalfFov);
    V3 throughput{1, 1, 1};
    float radiance = 0.0f, bsdfPdf = 0.0f;
    RTCIntersectContext context;
    for (std::uint32_t bounce = 0; bounce < 32; ++bounce) {
      rtcInitIntersectContext(&context);
      RTCRayHit rh{};
      rh.ray.org_x = origin.x;
      rh.ray.org_y = origin.y;
      rh.ray.org_z = origin.z;
      rh.ray.dir_x = dir.x;
      rh.ray.dir_y = dir.y;
      rh.ray.dir_z = dir.z;
      rh.ray.tnear = 0.0f;
      rh.ray.tfar = std::numeric_limits<float>::infinity();
      rh.ray.mask = 0xffffffffu;
      rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(scene, &context, &rh);
      if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        const float w = bounce == 0 ? 1.0f : powerHeuristic(bsdfPdf, 1.0f / (4.0f * kPi));
        radiance += throughput.x * environmentAt(dir) * w;
        break;
      }
      V3 n = normalAt(rh.hit.geomID, rh.hit.primID);
      if (dot(n, dir) > 0.0f) n = -n;
      const V3 p = origin + dir * rh.ray.tfar + n * 1e-4f;
      // Light sample: uniform over the sphere.
      const V3 l = sampleUniformSphere(rng.uniform(), rng.uniform());
      (void)rng.uniform();
      (void)rng.uniform();
      const float cosL = dot(l, n);
      if (cosL > 0.0f) {
        RTCRay shadow{};
        shadow.org_x = p.x;
        shadow.org_y = p.y;
        shadow.org_z = p.z;
        shadow.dir_x = l.x;
        shadow.dir_y = l.y;
        shadow.dir_z = l.z;
        shadow.tnear = 0.0f;
        shadow.tfar = std::numeric_limits<float>::infinity();
        shadow.mask = 0xffffffffu;
        rtcInitIntersectContext(&context);
        rtcOccluded1(scene, &context, &shadow);
        if (shadow.tfar >= 0.0f) {
          const float lightPdf = 1.0f / (4.0f * kPi), pdf = cosL * kInvPi;
          radiance += throughput.x * kAlbedo * kInvPi * cosL * environmentAt(l) * powerHeuristic(lightPdf, pdf) / lightPdf;
        }
      }
      (void)rng.uniform();
      const V3 local = sampleCosineHemisphere(rng.uniform(), rng.uniform());
      dir = normalize(Frame(n).toWorld(local));
      bsdfPdf = local.z * kInvPi;
      throughput *= kAlbedo;
      if (bounce + 1 >= kDepth) {
        const float q = std::min(throughput.x, 0.95f);
        if (rng.uniform() >= q) break;
        throughput *= 1.0f / q;
      }
      origin = p;
    }
    return radiance;
  }
};

void BM_ReferenceLoop(benchmark::State& state) {
  Reference reference;
  FrameBlock frame{};
  setCamera(frame);
  std::vector<float> image(std::size_t{kSize} * kSize);
  std::uint32_t sample = 1;
  // As many threads as the device has.
  tbb::task_arena arena(static_cast<int>(deviceThreads()));
  for (auto _ : state) {
    arena.execute([&] { tbb::parallel_for(std::uint32_t{0}, kSize, [&](std::uint32_t y) {
      for (std::uint32_t x = 0; x < kSize; ++x) image[y * kSize + x] = reference.path(frame, x, y, sample);
    }); });
    ++sample;
    benchmark::DoNotOptimize(image.data());
  }
  state.counters["paths/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSize * kSize, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint32_t kFrameWidth = 1280, kFrameHeight = 720, kFramePathLength = 4;

std::vector<Mesh> frameMeshes() {
  const std::uint32_t grey = colourWord(0.5f, 0.5f, 0.5f);
  return {quad({-10, -10, 0}, {20, 0, 0}, {0, 20, 0}, grey), sphere(0, 0, 1, 1, grey, 0, 200, 400)};
}

// The meshes as one OBJ file with a grey Lambert material beside it.
void writeObj(const std::vector<Mesh>& meshes, const std::filesystem::path& obj) {
  std::ofstream mtl(obj.parent_path() / "scene.mtl");
  mtl << "newmtl grey\nKd 0.5 0.5 0.5\nKs 0 0 0\n";
  std::ofstream out(obj);
  out << "mtllib scene.mtl\nusemtl grey\n";
  std::size_t base = 1;
  for (const Mesh& m : meshes) {
    for (std::size_t i = 0; i < m.positions.size(); i += 3) {
      out << "v " << platform::formatShortest(m.positions[i]) << ' ' << platform::formatShortest(m.positions[i + 1]) << ' '
          << platform::formatShortest(m.positions[i + 2]) << '\n';
    }
    for (std::size_t i = 0; i < m.indices.size(); i += 3) {
      out << "f " << base + m.indices[i] << ' ' << base + m.indices[i + 1] << ' ' << base + m.indices[i + 2] << '\n';
    }
    base += m.positions.size() / 3;
  }
}

// The kernel's side of the frame alone, one sample per iteration (for profiling; the ratio comes from
// the paired benchmark below).
void BM_FrameKernel(benchmark::State& state) {
  Rig rig(kFrameWidth, kFrameHeight);
  rig.meshes = frameMeshes();
  rig.lighting = defaultLighting(static_cast<float>(kFramePathLength));
  rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
  lookAt(rig.frame, {0, -5, 2.5f}, {0, 0, 0.8f}, 40.0f, kFrameWidth, kFrameHeight);
  rig.build();
  std::uint32_t sample = 1;
  rig.dispatch(1, sample++);
  for (auto _ : state) rig.dispatch(1, sample++);
  state.counters["spp/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameAgainstLibraryPathtracer(benchmark::State& state) {
  const auto pathtracer = platform::findProgram("pathtracer");
  if (!pathtracer) {
    state.SkipWithError("pathtracer (embree-tools) is not installed");
    return;
  }
  const std::uint32_t samples = static_cast<std::uint32_t>(state.range(0));
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "halvane-bench-path-tracing";
  std::filesystem::create_directories(folder);
  const std::filesystem::path obj = folder / "scene.obj";
  const std::vector<Mesh> meshes = frameMeshes();
  writeObj(meshes, obj);

  Rig rig(kFrameWidth, kFrameHeight);
  rig.meshes = meshes;
  rig.lighting = defaultLighting(static_cast<float>(kFramePathLength));
  rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
  lookAt(rig.frame, {0, -5, 2.5f}, {0, 0, 0.8f}, 40.0f, kFrameWidth, kFrameHeight);
  rig.build();
  const std::string threads = platform::formatUInt(deviceThreads());
  auto library = [&](std::uint32_t spp) {
    return bench::elapsedMs([&] {
    const platform::ChildOutcome o = platform::runChildProcess(
        {pathtracer->string(), "-i", obj.string(), "--size", platform::formatUInt(kFrameWidth),
         platform::formatUInt(kFrameHeight), "--spp", platform::formatUInt(spp), "--max-path-length",
         platform::formatUInt(kFramePathLength), "--ambientlight", "1", "1", "1", "--vp", "0", "-5", "2.5", "--vi", "0",
         "0", "0.8", "--vu", "0", "0", "1", "--fov", "40", "--threads", threads, "-o", (folder / "out.ppm").string()},
        std::chrono::minutes(10));
    if (!o.exited || o.exitCode != 0) state.SkipWithError("pathtracer failed");
    }) / 1000.0;
  };

  std::vector<double> kernelRates, libraryRates, ratios;
  std::uint32_t sample = 1;
  rig.dispatch(1, sample++);  // first touch of the frame's buffers
  bool kernelFirst = true;
  for (auto _ : state) {
    double libraryLong = 0, libraryShort = 0, kernelSeconds = 0;
    auto kernel = [&] {
      kernelSeconds = bench::elapsedMs([&] { rig.dispatch(samples, sample); }) / 1000.0;
      sample += samples;
    };
    if (kernelFirst) kernel();
    libraryLong = library(1 + samples);
    libraryShort = library(1);
    if (!kernelFirst) kernel();
    kernelFirst = !kernelFirst;
    const double kernelRate = samples / kernelSeconds;
    const double libraryRate = samples / std::max(libraryLong - libraryShort, 1e-6);
    kernelRates.push_back(kernelRate);
    libraryRates.push_back(libraryRate);
    ratios.push_back(kernelRate / libraryRate);
  }
  state.counters["kernel spp/s"] = bench::medianOf(kernelRates);
  state.counters["library spp/s"] = bench::medianOf(libraryRates);
  state.counters["ratio"] = bench::medianOf(ratios);
  state.counters["triangles"] = static_cast<double>((meshes[0].indices.size() + meshes[1].indices.size()) / 3);
}
BENCHMARK(BM_FrameAgainstLibraryPathtracer)->Arg(16)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
