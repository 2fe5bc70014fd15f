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
// - BM_PlayerFrameAgainstLibraryPathtracer: the same scene as a package's scene files, drawn by the
//   player's Renderer at rest (Renderer::draw whole: trace, filter, tone map, exposure meter, the post
//   passes the settings ask for, present copy, status), one sample per frame, or (second argument 1)
//   in idle refinement, where the frames trace each sample in bands (with the idle steps: the NEE
//   visibility passes, the idle display copy); in rounds that alternate the frames, the kernel alone
//   and the library. Counters: the medians of the three rates, of the
//   ratios frame / library and kernel / library (also by processor time per sample), of the frame's
//   time over its trace's, and each phase's share of the frame time (the device's command times by
//   kernel, "copy", and "host": the time outside any command).
// - BM_HiddenRunAgainstLibraryPathtracer: the whole player as a new user runs it (a fresh home, the
//   same scene as a folder package, `--hidden --resolution 1280x720 --exit-after 10`), its samples per
//   second from the status lines after the first two, in rounds that alternate it with the library.
//   Counters: the medians of both rates and of the paired ratios.
// - BM_HiddenRunWithoutIdleDenoiser: the same hidden run with `--idle-denoise off` against the
//   default, alternating.

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "documents/camera_state.h"
#include "documents/lighting_settings.h"
#include "kernels/trace_math.h"
#include "platform/child_process.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/files.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/program_run.h"
#include "support/scene_extras_writer.h"
#include "support/scene_package_writer.h"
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

// The library's path tracer on the meshes, written as an OBJ file into folder: seconds for spp samples.
class LibraryRun {
 public:
  LibraryRun(const std::filesystem::path& folder, const std::vector<Mesh>& meshes) : folder_(folder) {
    if (available()) writeObj(meshes, folder_ / "scene.obj");
  }
  bool available() const { return pathtracer_.has_value(); }
  double seconds(std::uint32_t spp, benchmark::State& state) const {
    return bench::elapsedMs([&] {
      const platform::ChildOutcome o = platform::runChildProcess(
          {pathtracer_->string(), "-i", (folder_ / "scene.obj").string(), "--size", platform::formatUInt(kFrameWidth),
           platform::formatUInt(kFrameHeight), "--spp", platform::formatUInt(spp), "--max-path-length",
           platform::formatUInt(kFramePathLength), "--ambientlight", "1", "1", "1", "--vp", "0", "-5", "2.5", "--vi", "0",
           "0", "0.8", "--vu", "0", "0", "1", "--fov", "40", "--threads", platform::formatUInt(deviceThreads()), "-o",
           (folder_ / "out.ppm").string()},
          std::chrono::minutes(10));
      if (!o.exited || o.exitCode != 0) state.SkipWithError("pathtracer failed");
    }) / 1000.0;
  }
  // Samples per second: the difference of a run of 1 + spp samples and one of 1 sample; the same
  // difference of the runs' processor times per sample goes to cpuPerSample when asked.
  double rate(std::uint32_t spp, benchmark::State& state, double* cpuPerSample = nullptr) const {
    const double cpuBefore = bench::cpuSeconds(true);
    const double full = seconds(1 + spp, state);
    const double cpuBetween = bench::cpuSeconds(true);
    const double start = seconds(1, state);
    if (cpuPerSample) *cpuPerSample = ((cpuBetween - cpuBefore) - (bench::cpuSeconds(true) - cpuBetween)) / spp;
    return spp / std::max(full - start, 1e-6);
  }

 private:
  std::filesystem::path folder_;
  std::optional<std::filesystem::path> pathtracer_ = platform::findProgram("pathtracer");
};

std::filesystem::path benchFolder() {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "halvane-bench-path-tracing";
  std::filesystem::create_directories(folder);
  return folder;
}

// The kernel alone on the frame scene.
struct FrameKernelRig {
  Rig rig{kFrameWidth, kFrameHeight};
  std::uint32_t sample = 1;
  explicit FrameKernelRig(const std::vector<Mesh>& meshes, bool lowDiscrepancy = false) {
    rig.meshes = meshes;
    if (lowDiscrepancy) rig.variants = {"ld"};
    rig.lighting = defaultLighting(static_cast<float>(kFramePathLength));
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    // The frame tells the trace that this map is of one colour.
    rig.lighting.optionWord |= kernels::kOptionOneColourEnvironment;
    lookAt(rig.frame, {0, -5, 2.5f}, {0, 0, 0.8f}, 40.0f, kFrameWidth, kFrameHeight);
    rig.build();
    rig.dispatch(1, sample++);  // first touch of the frame's buffers
  }
  double rate(std::uint32_t spp, double* cpuPerSample = nullptr) {
    const double cpuBefore = bench::cpuSeconds();
    const double seconds = bench::elapsedMs([&] { rig.dispatch(spp, sample); }) / 1000.0;
    if (cpuPerSample) *cpuPerSample = (bench::cpuSeconds() - cpuBefore) / spp;
    sample += spp;
    return spp / seconds;
  }
};

// The kernel's side of the frame alone, one sample per iteration, 20 of them (for profiles of as many
// frames as BM_PlayerFrame's; the ratio comes from the paired benchmark below). "cpu ms/spp" is the
// process's processor time per sample, which a loaded machine changes less than the wall time.
// Argument: 1 for the low-discrepancy stream ("ld"), 0 for the plain one.
void BM_FrameKernel(benchmark::State& state) {
  FrameKernelRig kernel(frameMeshes(), state.range(0) != 0);
  const double cpuBefore = bench::cpuSeconds();
  for (auto _ : state) kernel.rig.dispatch(1, kernel.sample++);
  state.counters["spp/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu ms/spp"] = 1000.0 * (bench::cpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FrameKernel)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The price of the low-discrepancy stream: the time per sample of the "ld" kernel over the plain
// one's, in rounds of a few samples a side in alternating order; the counter is the median.
void BM_LowDiscrepancyCost(benchmark::State& state) {
  const std::vector<Mesh> meshes = frameMeshes();
  FrameKernelRig plain(meshes), lowDiscrepancy(meshes, true);
  const std::uint32_t samples = static_cast<std::uint32_t>(state.range(0));
  std::vector<double> ratios;
  bool plainFirst = true;
  for (auto _ : state) {
    double plainRate = 0;
    if (plainFirst) plainRate = plain.rate(samples);
    const double lowDiscrepancyRate = lowDiscrepancy.rate(samples);
    if (!plainFirst) plainRate = plain.rate(samples);
    plainFirst = !plainFirst;
    ratios.push_back(plainRate / lowDiscrepancyRate);
  }
  state.counters["ld/plain"] = bench::medianOf(ratios);
}
BENCHMARK(BM_LowDiscrepancyCost)->Arg(1)->Arg(4)->Iterations(20)->Unit(benchmark::kSecond)->UseRealTime();

// What the paired benchmarks start from: the frame's meshes, the library's run and the kernel alone
// (none when the library's path tracer is missing); the benchmark's argument is the samples a side.
struct PairedSides {
  std::vector<Mesh> meshes = frameMeshes();
  LibraryRun library{benchFolder(), meshes};
  std::optional<FrameKernelRig> kernel;
  std::uint32_t samples = 0;
  explicit PairedSides(benchmark::State& state) : samples(static_cast<std::uint32_t>(state.range(0))) {
    if (!library.available()) {
      state.SkipWithError("pathtracer (embree-tools) is not installed");
      return;
    }
    kernel.emplace(meshes);
  }
};

void BM_FrameAgainstLibraryPathtracer(benchmark::State& state) {
  PairedSides sides(state);
  if (!sides.kernel) return;
  const std::uint32_t samples = sides.samples;
  const LibraryRun& library = sides.library;
  FrameKernelRig& kernel = *sides.kernel;

  std::vector<double> kernelRates, libraryRates, ratios;
  bool kernelFirst = true;
  for (auto _ : state) {
    double kernelRate = 0;
    if (kernelFirst) kernelRate = kernel.rate(samples);
    const double libraryRate = library.rate(samples, state);
    if (!kernelFirst) kernelRate = kernel.rate(samples);
    kernelFirst = !kernelFirst;
    kernelRates.push_back(kernelRate);
    libraryRates.push_back(libraryRate);
    ratios.push_back(kernelRate / libraryRate);
  }
  state.counters["kernel spp/s"] = bench::medianOf(kernelRates);
  state.counters["library spp/s"] = bench::medianOf(libraryRates);
  state.counters["ratio"] = bench::medianOf(ratios);
  state.counters["triangles"] =
      static_cast<double>((sides.meshes[0].indices.size() + sides.meshes[1].indices.size()) / 3);
}
BENCHMARK(BM_FrameAgainstLibraryPathtracer)->Arg(16)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// A unit normal in the ten-bit fields of the shading normals file (x, y, z from bit 0, signed).
std::uint32_t normalWord(V3 n) {
  const auto field = [](float v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 511.0f)) & 0x3ffu; };
  return field(n.x) | (field(n.y) << 10) | (field(n.z) << 20);
}

// The companion files of the frame scene as the library sees it: each corner's shading normal is its
// face's normal (the library's path tracer shades an OBJ without normals flat), and the environment
// is uniform at 1 (its ambient light).
std::vector<std::pair<std::string, std::string>> frameSceneCompanions(const std::vector<Mesh>& meshes,
                                                                      const testsupport::MaterialsSpec& materials) {
  std::vector<std::pair<std::string, std::string>> files = testsupport::requiredSceneCompanions(materials);
  for (auto& [file, bytes] : files) {
    if (file == "normals.bin") {
      std::vector<std::uint32_t> words;
      for (const Mesh& m : meshes) {
        for (std::size_t t = 0; t < m.indices.size(); t += 3) {
          V3 p[3];
          for (int k = 0; k < 3; ++k) {
            const std::size_t v = 3 * std::size_t{m.indices[t + k]};
            p[k] = {m.positions[v], m.positions[v + 1], m.positions[v + 2]};
          }
          const std::uint32_t word = normalWord(kernels::trace::normalize(kernels::trace::cross(p[1] - p[0], p[2] - p[0])));
          words.insert(words.end(), 3, word);
        }
      }
      bytes.assign(reinterpret_cast<const char*>(words.data()), 4 * words.size());
    } else if (file == "environment.bin") {
      const std::vector<float> map = uniformEnvironment(1.0f, 1.0f, 1.0f);
      bytes.assign(reinterpret_cast<const char*>(map.data()), 4 * map.size());
    }
  }
  return files;
}

// The frame scene's meshes as a scene file's: one mesh per frame mesh, grey faces, one instance each.
testsupport::OlrSpec frameOlr(const std::vector<Mesh>& meshes) {
  testsupport::OlrSpec olr;
  for (const Mesh& m : meshes) {
    testsupport::OlrMesh mesh;
    for (std::size_t i = 0; i < m.positions.size(); i += 3) {
      mesh.positions.push_back({m.positions[i], m.positions[i + 1], m.positions[i + 2]});
    }
    for (std::size_t i = 0; i < m.indices.size(); i += 3) {
      mesh.triangles.push_back({m.indices[i], m.indices[i + 1], m.indices[i + 2]});
    }
    mesh.colours.assign(mesh.triangles.size(), colourWord(0.5f, 0.5f, 0.5f));
    testsupport::OlrInstance instance;
    instance.mesh = static_cast<std::uint32_t>(olr.meshes.size());
    olr.instances.push_back(instance);
    olr.meshes.push_back(std::move(mesh));
  }
  return olr;
}

std::uint32_t faceCount(const std::vector<Mesh>& meshes) {
  std::size_t faces = 0;
  for (const Mesh& m : meshes) faces += m.indices.size() / 3;
  return static_cast<std::uint32_t>(faces);
}

// The frame scene as the scene files of a package.
std::filesystem::path writeSceneFiles(const std::vector<Mesh>& meshes, const std::filesystem::path& folder) {
  testsupport::MaterialsSpec materials;
  materials.faces = faceCount(meshes);
  platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(frameOlr(meshes)));
  platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(materials));
  for (const auto& [file, bytes] : frameSceneCompanions(meshes, materials)) platform::writeFileAtomically(folder / file, bytes);
  return folder / "scene.olr";
}

// The horizontal field of view of the frame that has this vertical one, in degrees.
float horizontalFieldOfView(float verticalDegrees) {
  const float aspect = static_cast<float>(kFrameWidth) / kFrameHeight;
  return 2.0f * std::atan(std::tan(verticalDegrees * kernels::trace::kPi / 360.0f) * aspect) * 180.0f / kernels::trace::kPi;
}

// The player's renderer on the frame scene, drawing a still view: one sample per frame, or at rest in
// idle refinement (as the idle denoiser's controller allows it once the view has rested), where a
// sample is traced in bands over as many frames as the idle frame budget asks for.
struct PlayerFrames {
  std::unique_ptr<Asset> asset;
  std::unique_ptr<Renderer> renderer;
  CameraState camera;
  LightingSettings lighting;
  bool idle = false;
  std::map<std::string, double> phaseSeconds;  // summed over every timed frame
  double frameSeconds = 0;

  void draw() {
    if (idle) renderer->idleImage().setIdleEnabled(true);
    renderer->draw(camera, {0, 0, 0}, lighting);
  }
  // Draws until the accumulation has gained the samples.
  void drawSamples(std::uint32_t samples) {
    if (!idle) {
      for (std::uint32_t i = 0; i < samples; ++i) draw();
      return;
    }
    const std::uint32_t target = renderer->accumulatedSamples() + samples;
    while (renderer->accumulatedSamples() < target) draw();
  }

  PlayerFrames(const std::vector<Mesh>& meshes, const std::filesystem::path& folder, bool idleRefinement = false)
      : idle(idleRefinement) {
    std::filesystem::create_directories(folder / "scene");
    asset = std::make_unique<Asset>(writeSceneFiles(meshes, folder / "scene"));
    renderer = std::make_unique<Renderer>(nullptr, *asset, test_support::builtKernelPath(), kFrameWidth, kFrameHeight);
    camera.explicitVectors = true;
    camera.eye = {0.0f, -5.0f, 2.5f};
    camera.forward = {0.0f, 5.0f, -1.7f};
    camera.up = {0.0f, 0.0f, 1.0f};
    lighting.pathDepth = static_cast<float>(kFramePathLength);
    lighting.sunIntensity = 0.0f;
    // The library's field of view is vertical, the player's horizontal.
    lighting.fieldOfView = horizontalFieldOfView(40.0f);
    // The player compiles the low-discrepancy kernels ahead at scene ready; here they load at once.
    renderer->ensureSamplerKernels(true);
    // Idle refinement takes over from the viewport denoiser, which the player switches on at once.
    if (idle) renderer->setDenoiserEnabled(true);
    // The first frames: the restart and the low sample counts of the spatial filter (at rest: the entry
    // into idle refinement and its first measured passes).
    for (int i = 0; i < 8; ++i) draw();
    if (idle) drawSamples(2);
  }
  double rate(std::uint32_t frames, double* cpuPerFrame = nullptr) {
    platform::cpu_device::takeCommandTimes();
    platform::cpu_device::timeCommands(true);
    const double cpuBefore = bench::cpuSeconds();
    const double seconds = bench::elapsedMs([&] { drawSamples(frames); }) / 1000.0;
    if (cpuPerFrame) *cpuPerFrame = (bench::cpuSeconds() - cpuBefore) / frames;
    platform::cpu_device::timeCommands(false);
    frameSeconds += seconds;
    double commands = 0;
    for (const auto& [label, time] : platform::cpu_device::takeCommandTimes()) {
      phaseSeconds[label] += time;
      commands += time;
    }
    phaseSeconds["host"] += seconds - commands;
    return frames / seconds;
  }
  // The trace's time, summed over every timed frame.
  double traceSeconds() const {
    const auto it = phaseSeconds.find("ray");
    return it == phaseSeconds.end() ? 0.0 : it->second;
  }
};

void BM_PlayerFrameAgainstLibraryPathtracer(benchmark::State& state) {
  PairedSides sides(state);
  if (!sides.kernel) return;
  const std::uint32_t samples = sides.samples;
  const LibraryRun& library = sides.library;
  FrameKernelRig& kernel = *sides.kernel;
  PlayerFrames player(sides.meshes, benchFolder(), state.range(1) != 0);

  std::vector<double> frameRates, kernelRates, libraryRates, frameRatios, kernelRatios, frameOverTrace;
  std::vector<double> frameCpuRatios, kernelCpuRatios;
  std::uint32_t round = 0;
  for (auto _ : state) {
    // The three sides in an order that turns each round.
    double frameRate = 0, kernelRate = 0, libraryRate = 0, frameCpu = 0, kernelCpu = 0, libraryCpu = 0;
    double traceBefore = player.traceSeconds(), framesBefore = player.frameSeconds;
    for (std::uint32_t k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0: frameRate = player.rate(samples, &frameCpu); break;
        case 1: kernelRate = kernel.rate(samples, &kernelCpu); break;
        default: libraryRate = library.rate(samples, state, &libraryCpu); break;
      }
    }
    frameCpuRatios.push_back(libraryCpu / std::max(frameCpu, 1e-9));
    kernelCpuRatios.push_back(libraryCpu / std::max(kernelCpu, 1e-9));
    ++round;
    frameRates.push_back(frameRate);
    kernelRates.push_back(kernelRate);
    libraryRates.push_back(libraryRate);
    frameRatios.push_back(frameRate / libraryRate);
    kernelRatios.push_back(kernelRate / libraryRate);
    frameOverTrace.push_back((player.frameSeconds - framesBefore) / std::max(player.traceSeconds() - traceBefore, 1e-9));
  }
  state.counters["frame spp/s"] = bench::medianOf(frameRates);
  state.counters["kernel spp/s"] = bench::medianOf(kernelRates);
  state.counters["library spp/s"] = bench::medianOf(libraryRates);
  state.counters["frame ratio"] = bench::medianOf(frameRatios);
  state.counters["kernel ratio"] = bench::medianOf(kernelRatios);
  state.counters["frame/trace"] = bench::medianOf(frameOverTrace);
  // The same ratios by processor time per sample (the library's over ours), which a loaded machine
  // distorts less than the wall time.
  state.counters["cpu frame ratio"] = bench::medianOf(frameCpuRatios);
  state.counters["cpu kernel ratio"] = bench::medianOf(kernelCpuRatios);
  for (const auto& [label, seconds] : player.phaseSeconds) {
    state.counters["% " + label] = 100.0 * seconds / std::max(player.frameSeconds, 1e-9);
  }
}
// The player's frames alone, 20 samples after the start (for profiling); "cpu ms/spp" as for
// BM_FrameKernel. Argument: 1 at rest in idle refinement, 0 for one sample a frame.
void BM_PlayerFrame(benchmark::State& state) {
  PlayerFrames player(frameMeshes(), benchFolder(), state.range(0) != 0);
  const double cpuBefore = bench::cpuSeconds();
  for (auto _ : state) player.drawSamples(1);
  state.counters["spp/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu ms/spp"] = 1000.0 * (bench::cpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlayerFrame)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: samples a side; 1 for a view at rest in idle refinement (bands), 0 for one sample a frame.
BENCHMARK(BM_PlayerFrameAgainstLibraryPathtracer)
    ->Args({16, 0})
    ->Args({16, 1})
    ->Iterations(6)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The frame scene as a folder package whose project shows the frame's view: path depth 4, no sun,
// the uniform environment.
std::filesystem::path writeFramePackage(const std::vector<Mesh>& meshes, const std::filesystem::path& folder) {
  testsupport::ScenePackageSpec spec;
  spec.title = "Frame scene";
  spec.olr = frameOlr(meshes);
  spec.materials.faces = faceCount(meshes);
  spec.sceneFiles = frameSceneCompanions(meshes, spec.materials);
  // The eye at (0, -5, 2.5) looking at (0, 0, 0.8).
  const double dz = 1.7, distance = std::sqrt(25.0 + dz * dz);
  spec.projectMembers = R"("lighting":{"skyMode":0,"sunIntensity":0,"environmentIntensity":1,"pathDepth":4,"fieldOfView":)" +
                        platform::formatShortest(horizontalFieldOfView(40.0f)) + R"(},"camera":{"azimuth":0,"elevation":)" +
                        platform::formatShortest(std::asin(dz / distance)) + R"(,"distance":)" +
                        platform::formatShortest(distance) + R"(,"focus":[0,0,0.8]})";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  testsupport::scenePackageManifest(spec).writeFolder(folder);
  return folder / "manifest.json";
}

// Samples per second of a hidden run of the package, from its status lines after the first two: the
// samples they add over the time they cover. A line comes once at least a second has passed since the last,
// at the end of a frame, so a line covers a second and on average half a frame more (frame_ms). A frame
// need not add a whole sample (a resting view traces its samples in bands over several frames), so the
// frame rate does not count samples. 0 when the run failed.
double hiddenRunRate(const std::filesystem::path& manifest, const std::filesystem::path& home,
                     const std::vector<std::string>& extra = {}) {
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "tmp");
  testsupport::ProgramRunOptions options;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "LOCALAPPDATA", "APPDATA"}) {
    options.environment.emplace_back(name, (home / name).string());
  }
  options.environment.emplace_back("TMPDIR", (home / "tmp").string());
  std::vector<std::string> arguments{manifest.string(), "--hidden", "--resolution", "1280x720", "--exit-after", "10"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  const testsupport::ProgramResult run =
      testsupport::runProgram((platform::executableFolder() / "halvane-player").string(), arguments, options);
  if (run.exitCode != 0) {
    std::fprintf(stderr, "hidden run exit %d: %s\n", run.exitCode, run.err.substr(0, 2000).c_str());
    return 0.0;
  }
  auto field = [](const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=");
    double v = 0.0;
    if (at != std::string::npos) {
      const std::size_t from = at + key.size() + 2;
      platform::parseDouble(line.substr(from, line.find(' ', from) - from), v);
    }
    return v;
  };
  std::vector<std::pair<double, double>> lines;  // samples, mean frame ms
  std::size_t from = 0;
  while (from < run.out.size()) {
    const std::size_t end = std::min(run.out.find('\n', from), run.out.size());
    const std::string line = run.out.substr(from, end - from);
    if (line.rfind("PLAYER STATUS ", 0) == 0) lines.emplace_back(field(line, "samples"), field(line, "frame_ms"));
    from = end + 1;
  }
  double samples = 0.0, seconds = 0.0;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const double added = lines[i].first - lines[i - 1].first;
    if (added < 0.0) continue;  // a restart
    samples += added;
    seconds += 1.0 + lines[i].second / 2000.0;
  }
  return seconds > 0.0 ? samples / seconds : 0.0;
}

void BM_HiddenRunAgainstLibraryPathtracer(benchmark::State& state) {
  const std::vector<Mesh> meshes = frameMeshes();
  const LibraryRun library{benchFolder(), meshes};
  if (!library.available()) {
    state.SkipWithError("pathtracer (embree-tools) is not installed");
    return;
  }
  if (!std::filesystem::exists(platform::executableFolder() / "halvane-player")) {
    state.SkipWithError("the player is not built beside the benchmark");
    return;
  }
  const std::filesystem::path manifest = writeFramePackage(meshes, benchFolder() / "package");
  std::vector<double> playerRates, libraryRates, ratios;
  bool playerFirst = true;
  for (auto _ : state) {
    double playerRate = 0;
    if (playerFirst) playerRate = hiddenRunRate(manifest, benchFolder() / "home");
    const double libraryRate = library.rate(16, state);
    if (!playerFirst) playerRate = hiddenRunRate(manifest, benchFolder() / "home");
    playerFirst = !playerFirst;
    if (playerRate <= 0.0) {
      state.SkipWithError("the hidden run failed or wrote too few status lines");
      return;
    }
    playerRates.push_back(playerRate);
    libraryRates.push_back(libraryRate);
    ratios.push_back(playerRate / libraryRate);
  }
  state.counters["player spp/s"] = bench::medianOf(playerRates);
  state.counters["library spp/s"] = bench::medianOf(libraryRates);
  state.counters["ratio"] = bench::medianOf(ratios);
}
BENCHMARK(BM_HiddenRunAgainstLibraryPathtracer)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// A still view without the idle denoiser (--idle-denoise off: the viewport denoiser carries every
// resting frame) against the default, in hidden runs that alternate; the children take the device
// thread count of this process (HALVANE_CPU_DEVICE_THREADS). Counters: both rates and "off/default",
// the median of the paired ratios (goal: at least 0.8).
void BM_HiddenRunWithoutIdleDenoiser(benchmark::State& state) {
  if (!std::filesystem::exists(platform::executableFolder() / "halvane-player")) {
    state.SkipWithError("the player is not built beside the benchmark");
    return;
  }
  const std::filesystem::path manifest = writeFramePackage(frameMeshes(), benchFolder() / "package");
  std::vector<double> defaultRates, offRates, ratios;
  bool defaultFirst = true;
  for (auto _ : state) {
    double rates[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const bool off = (k == 0) != defaultFirst;
      rates[off ? 1 : 0] = hiddenRunRate(manifest, benchFolder() / "home",
                                         off ? std::vector<std::string>{"--idle-denoise", "off"} : std::vector<std::string>{});
    }
    defaultFirst = !defaultFirst;
    if (rates[0] <= 0.0 || rates[1] <= 0.0) {
      state.SkipWithError("a hidden run failed or wrote too few status lines");
      return;
    }
    defaultRates.push_back(rates[0]);
    offRates.push_back(rates[1]);
    ratios.push_back(rates[1] / rates[0]);
  }
  state.counters["default spp/s"] = bench::medianOf(defaultRates);
  state.counters["off spp/s"] = bench::medianOf(offRates);
  state.counters["off/default"] = bench::medianOf(ratios);
}
BENCHMARK(BM_HiddenRunWithoutIdleDenoiser)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
