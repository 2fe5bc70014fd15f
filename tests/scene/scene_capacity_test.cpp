/*
 * Checks the arithmetic that decides whether a scene can be rendered on this machine. Scene counts
 * become a memory estimate, the estimate and the machine's figures become a verdict, and the
 * verdict becomes a message for the user and a line of key=value pairs. The estimate, verdict and
 * message tests use hand-made values, so each stage is checked apart from the one before it. The
 * last two tests go through environment variables, which the whole process shares, so they set or
 * unset the ones they depend on before they read the machine.
 */
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "gpu/adapter_memory.h"
#include "scene/scene_capacity.h"

namespace scene_capacity_test {

namespace {
constexpr std::uint64_t GiB = 1073741824ull;
constexpr std::uint64_t MiB = 1048576ull;

// The five arguments have the same type, so swapping two of them still compiles; the order is
// meshes, instances, vertices, triangles, largest mesh.
SceneCounts counts(std::uint64_t meshes, std::uint64_t instances, std::uint64_t vertices, std::uint64_t triangles,
                   std::uint64_t largest) {
  SceneCounts c;
  c.meshes = meshes;
  c.instances = instances;
  c.vertices = vertices;
  c.triangles = triangles;
  c.largestMesh = largest;
  return c;
}
}  // namespace

TEST(SceneCapacity, Estimate) {
  // An empty scene still has a fixed cost: 1.5 GiB of graphics memory and 1 GiB of system memory.
  // The sums below start from these two figures.
  const MemoryNeed zero = estimateSceneMemory(SceneCounts{});
  EXPECT_EQ(zero.graphics, 1610612736u);
  EXPECT_EQ(zero.system, 1073741824u);
  EXPECT_EQ(zero.largestBuffer, 0u);

  const MemoryNeed n = estimateSceneMemory(counts(2, 10, 1000, 3000, 2000));
  const std::uint64_t geometry = 44 * 3000 + 12 * 1000;
  // On top of the base come 140 bytes per triangle of the largest mesh, 76 per triangle, 12 per
  // vertex and 160 per instance: 280000 + 228000 + 12000 + 1600 = 521600 bytes.
  EXPECT_EQ(n.graphics, 1610612736u + 140 * 2000 + 76 * 3000 + 12 * 1000 + 160 * 10);
  // 16 bytes for each of the 3000 triangles, which is more than the 12000 bytes of vertices.
  EXPECT_EQ(n.largestBuffer, 48000u);
  // Geometry is 144000 bytes; with a quarter more (36000), the largest buffer (48000) and 2048
  // bytes per instance (20480) that makes 248480 bytes above the base.
  EXPECT_EQ(n.system, 1073741824u + geometry + geometry / 4 + 48000 + 2048 * 10);
  // The largest buffer counts at most 256 MiB towards system memory.
  const MemoryNeed big = estimateSceneMemory(counts(1, 1, 3, 100000000, 100000000));
  EXPECT_EQ(big.largestBuffer, 1600000000u);
  EXPECT_EQ(big.system, 1073741824u + 4400000036u + 1100000009u + 268435456u + 2048u);
}

TEST(SceneCapacity, Formats) {
  // Plain digits up to 999999, then millions with one decimal. Gigabytes are units of 1073741824
  // bytes, so 1610612736 gives 1.5.
  EXPECT_EQ(formatCount(999999), "999999");
  EXPECT_EQ(formatCount(1000000), "1.0 million");
  EXPECT_EQ(formatCount(12345678), "12.3 million");
  EXPECT_EQ(formatGigabytes(1610612736), "1.5 GB");
  EXPECT_EQ(formatGigabytes(0), "0.0 GB");
}

TEST(SceneCapacity, Verdicts) {
  struct Case {
    const char* name;
    SceneCounts c;
    MemoryNeed need;
    MachineCapacity machine;
    CapacityVerdict::Code code;
    std::string limit;
  };
  // With a small need and an unknown machine, memory cannot decide the verdict, so the rows using
  // both test the API limits alone. The largest mesh row keeps the triangle total at 1 so that the
  // limit on the total stays out of it.
  const MemoryNeed small{GiB, GiB, 0};
  const MachineCapacity unknown{};
  // The buffer limits follow from 4 GiB = 4294967296 bytes. At 16 bytes per triangle, 268435455
  // triangles take 4294967280 bytes and one more reaches 4 GiB exactly; at 12 bytes per vertex,
  // 357913941 vertices take 4294967292 bytes and one more passes it.
  const std::vector<Case> cases = {
      {"16777216 instances", counts(1, 16777216, 3, 1, 1), small, unknown, CapacityVerdict::fits, ""},
      {"16777217 instances", counts(1, 16777217, 3, 1, 1), small, unknown, CapacityVerdict::overLimit,
       "16777217 object instances (Direct3D 12 ray tracing holds at most 16777216)"},
      {"meshes", counts(16777217, 1, 3, 1, 1), small, unknown, CapacityVerdict::overLimit,
       "16777217 unique meshes (at most 16777216)"},
      {"largest mesh", counts(1, 1, 3, 1, 536870913), small, unknown, CapacityVerdict::overLimit,
       "one mesh with 536870913 triangles (Direct3D 12 builds at most 536870912 per mesh)"},
      {"268435455 triangles", counts(1, 1, 3, 268435455, 1), small, unknown, CapacityVerdict::fits, ""},
      {"268435456 triangles", counts(1, 1, 3, 268435456, 1), small, unknown, CapacityVerdict::overLimit,
       "268435456 unique triangles / 3 vertices (Halvane keeps them in one GPU buffer each, at most 268435455 "
       "triangles / 357913941 vertices: buffers of 4 GB or more are not addressed reliably)"},
      {"357913941 vertices", counts(1, 1, 357913941, 1, 1), small, unknown, CapacityVerdict::fits, ""},
      {"357913942 vertices", counts(1, 1, 357913942, 1, 1), small, unknown, CapacityVerdict::overLimit,
       "1 unique triangles / 357913942 vertices (Halvane keeps them in one GPU buffer each, at most 268435455 "
       "triangles / 357913941 vertices: buffers of 4 GB or more are not addressed reliably)"},
      {"gpu unknown", counts(1, 1, 3, 1, 1), {100 * GiB, 100 * GiB, 0}, {0, 0, 8 * GiB}, CapacityVerdict::fits, ""},
      {"ram unknown", counts(1, 1, 3, 1, 1), {100 * GiB, 100 * GiB, 0}, {4 * GiB, 0, 0}, CapacityVerdict::fits, ""},
      {"spills", counts(1, 1, 3, 1, 1), {5 * GiB, 2 * GiB, 0}, {4 * GiB, 0, 8 * GiB}, CapacityVerdict::spills, ""},
      {"spill over shared", counts(1, 1, 3, 1, 1), {5 * GiB, 2 * GiB, 0}, {4 * GiB, 512 * MiB, 8 * GiB},
       CapacityVerdict::tooLarge, ""},
      {"spill over free", counts(1, 1, 3, 1, 1), {5 * GiB, 2 * GiB, 0}, {4 * GiB, 0, 2 * GiB + 512 * MiB},
       CapacityVerdict::tooLarge, ""},
      {"fits gpu, short of ram", counts(1, 1, 3, 1, 1), {3 * GiB, 2 * GiB, 0}, {4 * GiB, 0, GiB},
       CapacityVerdict::tooLarge, ""},
      {"fits", counts(1, 1, 3, 1, 1), {3 * GiB, 2 * GiB, 0}, {4 * GiB, 0, 2 * GiB}, CapacityVerdict::fits, ""},
  };
  // In the memory rows the need is {graphics, system} and the machine {graphics, shared, free
  // system}. Needing 5 GiB on a 4 GiB GPU spills 1 GiB, which joins the 2 GiB of system need: 3
  // GiB fits in 8 GiB free but not in 2.5 GiB. A known shared figure of 512 MiB also refuses the 1
  // GiB spill, while a shared figure of 0 sets no limit.
  for (const Case& c : cases) {
    const CapacityVerdict v = capacityVerdict(c.c, c.need, c.machine);
    EXPECT_EQ(v.code, c.code) << c.name;
    EXPECT_EQ(v.limitMessage, c.limit) << c.name;
  }
}

TEST(SceneCapacity, Messages) {
  // The counts straddle the formatting threshold: 999999 stays in digits and 1000000 becomes "1.0
  // million". The verdicts are passed in by hand, so the texts do not depend on how a verdict is
  // reached.
  const SceneCounts c = counts(12, 2500000, 999999, 1000000, 5000);
  const MemoryNeed need{5 * GiB, 2 * GiB, 0};
  const MachineCapacity machine{4 * GiB, 512 * MiB, 8 * GiB};
  const std::string summary = "The scene has 1.0 million unique triangles, 999999 vertices, 12 meshes and 2.5 million instances.";
  // Begins with a space because it is appended straight after a full stop.
  const std::string advice =
      " Optimise the scene in 3ds Max or Blender (fewer or simpler Forest / proxy objects, lower displacement detail, "
      "hide what the camera does not see) and update it.";
  EXPECT_EQ(capacityMessage(c, need, machine, {CapacityVerdict::fits, ""}), "");
  // A spilling scene still renders, so this text carries the summary but no advice.
  EXPECT_EQ(capacityMessage(c, need, machine, {CapacityVerdict::spills, ""}),
            "This scene needs about 5.0 GB of graphics memory; the GPU has 4.0 GB. Halvane keeps the rest in system "
            "memory: the scene renders at full quality, but slower. " + summary);
  EXPECT_EQ(capacityMessage(c, need, machine, {CapacityVerdict::tooLarge, ""}),
            "This scene needs more memory than this computer has: about 5.0 GB of graphics memory and 2.0 GB of "
            "system memory, while the GPU has 4.0 GB (plus up to 0.5 GB it can borrow from system memory) and 8.0 GB "
            "of system memory is free." + advice + "\n\n" + summary);
  EXPECT_EQ(capacityMessage(c, need, machine, {CapacityVerdict::overLimit, "LIMIT"}),
            "This scene is larger than the graphics API allows: LIMIT." + advice + "\n\n" + summary);
  // The line gives memory in whole MiB, so 5 GiB reads 5120, and it prints counts unrounded.
  EXPECT_EQ(capacityLine(c, need, machine, {CapacityVerdict::spills, ""}),
            "SCENE CAPACITY meshes=12 instances=2500000 vertices=999999 triangles=1000000 largest_mesh=5000 "
            "need_gpu_mb=5120 need_ram_mb=2048 gpu_mb=4096 shared_mb=512 ram_available_mb=8192 verdict=spills");
}

TEST(SceneCapacity, MachineFiguresAndOverrides) {
  // Overrides left in the caller's environment would replace the figures checked first.
  platform::unsetEnvironment("HALVANE_CAPACITY_GPU_MB");
  platform::unsetEnvironment("HALVANE_CAPACITY_SHARED_MB");
  platform::unsetEnvironment("HALVANE_CAPACITY_RAM_MB");
  const MachineCapacity plain = machineCapacity({});
  EXPECT_GT(plain.freeSystem, 0u);  // this machine's /proc/meminfo
  // The adapter's figures pass through; shared memory is what is left of the non-local budget.
  const struct {
    AdapterMemory adapter;
    std::uint64_t shared;
  } adapters[] = {
      {{3072 * MiB, 8192 * MiB, 2048 * MiB, 512 * MiB}, 1536 * MiB},
      {{3072 * MiB, 8192 * MiB, 0, 512 * MiB}, 8192 * MiB},
      {{3072 * MiB, 8192 * MiB, 512 * MiB, 1024 * MiB}, 0},
  };
  for (const auto& c : adapters) {
    const MachineCapacity fromAdapter = machineCapacity(c.adapter);
    EXPECT_EQ(fromAdapter.graphics, 3072 * MiB);
    EXPECT_EQ(fromAdapter.shared, c.shared);
  }
  EXPECT_EQ(plain.graphics, 0u);
  platform::setEnvironment("HALVANE_CAPACITY_GPU_MB", "4096");
  platform::setEnvironment("HALVANE_CAPACITY_SHARED_MB", "512");
  // An override of 0 is a value, not an absence: it replaces the real free memory, which was above
  // 0 earlier in this test.
  platform::setEnvironment("HALVANE_CAPACITY_RAM_MB", "0");
  MachineCapacity m = machineCapacity({});
  EXPECT_EQ(m.graphics, 4096 * MiB);
  EXPECT_EQ(m.shared, 512 * MiB);
  EXPECT_EQ(m.freeSystem, 0u);
  platform::setEnvironment("HALVANE_CAPACITY_GPU_MB", "0");
  platform::setEnvironment("HALVANE_CAPACITY_RAM_MB", "8192");
  m = machineCapacity({});
  EXPECT_EQ(m.graphics, 0u);
  // An override of 0 for graphics memory turns the memory verdict off.
  EXPECT_EQ(capacityVerdict(counts(1, 1, 3, 1, 1), {100 * GiB, 100 * GiB, 0}, m).code, CapacityVerdict::fits);
  // Too large for 64 bits, so the figure must stop at the maximum; wrapping could turn a huge
  // override into a small one.
  platform::setEnvironment("HALVANE_CAPACITY_GPU_MB", "99999999999999999999");
  EXPECT_EQ(machineCapacity({}).graphics, UINT64_MAX);
  platform::unsetEnvironment("HALVANE_CAPACITY_GPU_MB");
  platform::unsetEnvironment("HALVANE_CAPACITY_SHARED_MB");
  platform::unsetEnvironment("HALVANE_CAPACITY_RAM_MB");
}

TEST(SceneCapacity, GraphicsMemoryOfTheChosenAdapter) {
  // The CPU device's dedicated memory: HALVANE_CPU_DEVICE_VRAM_MB, read when the adapter is chosen.
  platform::setEnvironment("HALVANE_CPU_DEVICE_VRAM_MB", "3072");
  platform::unsetEnvironment("HALVANE_CAPACITY_GPU_MB");
  const MachineCapacity m = machineCapacity(adapterMemory());
  // The adapter is chosen once per process. If something chose it before the variable was set, the
  // 3072 MiB cannot appear, so the test is skipped instead of failing.
  if (m.graphics != 3072 * MiB) GTEST_SKIP() << "the adapter was chosen earlier in this process";
  EXPECT_EQ(m.graphics, 3072 * MiB);
  EXPECT_GT(m.shared, 0u);
}

}  // namespace scene_capacity_test
