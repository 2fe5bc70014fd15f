/*
 * Works out whether a scene will run on this machine before its large arrays are loaded. Scene
 * counts go through estimateSceneMemory to give a need in bytes, machineCapacity gathers what the
 * computer offers, and capacityVerdict compares the two. The formatting functions then turn the
 * same four values into a message for the user or a single log line. Nothing is kept between
 * calls, apart from environment variables that can replace the measured figures. All sizes are in
 * bytes until they are printed.
 */
#include "scene/scene_capacity.h"

#include <algorithm>
#include <optional>

#include "platform/checked.h"
#include "platform/environment.h"
#include "platform/memory_status.h"
#include "platform/text.h"

namespace {
namespace scene_capacity_local {

constexpr std::uint64_t kMaxInstances = 16777216;
constexpr std::uint64_t kMaxMeshes = 16777216;
constexpr std::uint64_t kMaxMeshTriangles = 536870912;
// At 16 bytes a triangle, 268435455 triangles take 4294967280 bytes, 16 short of 4 GiB. One more
// triangle would reach it.
constexpr std::uint64_t kMaxTriangles = 268435455;
// At 12 bytes a vertex, 357913941 vertices take 4294967292 bytes, the last whole vertex below 4
// GiB.
constexpr std::uint64_t kMaxVertices = 357913941;

// The override in MiB when the variable is set (and fits a 32-byte buffer).
std::optional<std::uint64_t> capacityOverride(const char* name) {
  if (!platform::environmentValue(name)) return std::nullopt;
  const std::string value = platform::environmentString(name, 32, platform::EnvUnits::bytes);
  const platform::IntParse p = platform::parseIntPrefix(value);
  // Zero, negative and unparsable text all leave 0 here, so a variable that is set still replaces
  // the measured figure, with 0.
  std::uint64_t mib = 0;
  if (p.status == platform::ParseStatus::ok && p.value > 0) mib = static_cast<std::uint64_t>(p.value);
  else if (p.status == platform::ParseStatus::outOfRange && p.value > 0) mib = UINT64_MAX;
  // A product beyond 64 bits saturates instead of wrapping to a small capacity. The value 8192
  // gives 8589934592 bytes, while a positive number out of the parser's range arrives as
  // UINT64_MAX and stays there.
  std::uint64_t bytes = 0;
  if (!platform::checkedMul<std::uint64_t>(mib, 1048576, bytes)) bytes = UINT64_MAX;
  return bytes;
}

}  // namespace scene_capacity_local
}  // namespace

// The sums stay within 64 bits even for 2^24 meshes of 2^32 triangles and vertices each, so the
// estimate can be taken before any limit is checked.
MemoryNeed estimateSceneMemory(const SceneCounts& c) {
  MemoryNeed need;
  const std::uint64_t geometry = 44 * c.triangles + 12 * c.vertices;
  // A fixed 1.5 GiB, a part that grows with the largest single mesh, the geometry, and 32 bytes
  // per triangle plus 160 per instance. With 1,000,000 triangles, 500,000 vertices, a largest mesh
  // of 100,000 and 1,000 instances that is 1610612736 + 14000000 + 50000000 + 32160000 =
  // 1706772736.
  need.graphics = 1610612736ull + 140 * c.largestMesh + geometry + 32 * (c.triangles + 5 * c.instances);
  need.largestBuffer = std::max(16 * c.triangles, 12 * c.vertices);
  // A fixed 1 GiB, the geometry plus a quarter of it, the largest buffer counted up to 256 MiB,
  // and 2 KiB per instance. The scene of the example above needs 1154289824 bytes.
  need.system = 1073741824ull + geometry + geometry / 4 + std::min<std::uint64_t>(need.largestBuffer, 268435456) +
                2048 * c.instances;
  return need;
}

MachineCapacity machineCapacity(const AdapterMemory& a) {
  MachineCapacity m;
  m.graphics = a.dedicated;
  m.shared = a.shared;
  // With a budget reported, just its unused part counts. The comparison comes first because the
  // unsigned subtraction would wrap to a huge value once usage exceeds the budget.
  if (a.sharedBudget != 0) m.shared = a.sharedUsage < a.sharedBudget ? a.sharedBudget - a.sharedUsage : 0;
  // When the query gives nothing, freeSystem stays 0, which capacityVerdict reads as unknown.
  if (const std::optional<std::uint64_t> free = platform::availablePageFileBytes()) m.freeSystem = *free;
  // Overrides come last so that they win over the measured figures.
  if (auto v = scene_capacity_local::capacityOverride("HALVANE_CAPACITY_GPU_MB")) m.graphics = *v;
  if (auto v = scene_capacity_local::capacityOverride("HALVANE_CAPACITY_SHARED_MB")) m.shared = *v;
  if (auto v = scene_capacity_local::capacityOverride("HALVANE_CAPACITY_RAM_MB")) m.freeSystem = *v;
  return m;
}

// Checks the fixed limits first, since no amount of memory helps a scene that breaks one, and
// memory afterwards. The first limit exceeded decides the message.
CapacityVerdict capacityVerdict(const SceneCounts& c, const MemoryNeed& need, const MachineCapacity& machine) {
  using platform::formatUInt;
  CapacityVerdict v;
  auto overLimit = [&v](std::string message) {
    v.code = CapacityVerdict::overLimit;
    v.limitMessage = std::move(message);
    return v;
  };
  if (c.instances > scene_capacity_local::kMaxInstances)
    return overLimit(formatUInt(c.instances) + " object instances (Direct3D 12 ray tracing holds at most " +
                     formatUInt(scene_capacity_local::kMaxInstances) + ")");
  if (c.meshes > scene_capacity_local::kMaxMeshes)
    return overLimit(formatUInt(c.meshes) + " unique meshes (at most " + formatUInt(scene_capacity_local::kMaxMeshes) + ")");
  if (c.largestMesh > scene_capacity_local::kMaxMeshTriangles)
    return overLimit("one mesh with " + formatUInt(c.largestMesh) + " triangles (Direct3D 12 builds at most " +
                     formatUInt(scene_capacity_local::kMaxMeshTriangles) + " per mesh)");
  if (c.triangles > scene_capacity_local::kMaxTriangles || c.vertices > scene_capacity_local::kMaxVertices)
    return overLimit(formatUInt(c.triangles) + " unique triangles / " + formatUInt(c.vertices) +
                     " vertices (Halvane keeps them in one GPU buffer each, at most " + formatUInt(scene_capacity_local::kMaxTriangles) +
                     " triangles / " + formatUInt(scene_capacity_local::kMaxVertices) +
                     " vertices: buffers of 4 GB or more are not addressed reliably)");
  // With either figure unknown there is nothing to compare against, so the scene counts as
  // fitting.
  if (machine.graphics == 0 || machine.freeSystem == 0) return v;
  if (need.graphics <= machine.graphics) {
    // The graphics side fits, but loading still needs system memory, so a shortage there alone is
    // enough for too-large.
    if (machine.freeSystem < need.system) v.code = CapacityVerdict::tooLarge;
    return v;
  }
  // Cannot wrap: the branch above has returned for each need that is within the GPU's memory.
  const std::uint64_t spill = need.graphics - machine.graphics;
  std::uint64_t total = 0;
  // A shared figure of 0 switches this test off and leaves the decision to free system memory.
  const bool overShared = machine.shared != 0 && spill > machine.shared;
  // The spilled part lands in system memory on top of the scene's own need. With 10 GB needed on
  // an 8 GB GPU and 3 GB of system need, the total is 5 GB: 6 GB free gives spills, 4 GB free
  // gives too-large. A sum that overflows counts as too much.
  const bool overFree = !platform::checkedAdd(spill, need.system, total) || total > machine.freeSystem;
  v.code = (overShared || overFree) ? CapacityVerdict::tooLarge : CapacityVerdict::spills;
  return v;
}

const char* verdictName(CapacityVerdict::Code code) {
  switch (code) {
    case CapacityVerdict::fits: return "fits";
    case CapacityVerdict::spills: return "spills";
    case CapacityVerdict::tooLarge: return "too-large";
    case CapacityVerdict::overLimit: return "over-limit";
  }
  // Reached just by a value outside the enumeration.
  return "fits";
}

std::string formatGigabytes(std::uint64_t bytes) {
  return platform::formatFixed(static_cast<double>(bytes) / 1073741824.0, 1) + " GB";
}

std::string formatCount(std::uint64_t count) {
  // 999999 is still printed in full, and 1000000 becomes "1.0 million".
  if (count < 1000000) return platform::formatUInt(count);
  return platform::formatFixed(static_cast<double>(count) / 1000000.0, 1) + " million";
}

// Builds the text for the user, empty when the scene fits. The verdict must come from the same
// counts, need and machine, because the figures are printed again here without being compared.
std::string capacityMessage(const SceneCounts& c, const MemoryNeed& need, const MachineCapacity& machine,
                            const CapacityVerdict& verdict) {
  const std::string summary = "The scene has " + formatCount(c.triangles) + " unique triangles, " +
                              formatCount(c.vertices) + " vertices, " + platform::formatUInt(c.meshes) +
                              " meshes and " + formatCount(c.instances) + " instances.";
  const std::string advice =
      " Optimise the scene in 3ds Max or Blender (fewer or simpler Forest / proxy objects, lower displacement "
      "detail, hide what the camera does not see) and update it.";
  switch (verdict.code) {
    case CapacityVerdict::fits: return {};
    case CapacityVerdict::spills:
      return "This scene needs about " + formatGigabytes(need.graphics) + " of graphics memory; the GPU has " +
             formatGigabytes(machine.graphics) +
             ". Halvane keeps the rest in system memory: the scene renders at full quality, but slower. " + summary;
    case CapacityVerdict::tooLarge:
      return "This scene needs more memory than this computer has: about " + formatGigabytes(need.graphics) +
             " of graphics memory and " + formatGigabytes(need.system) + " of system memory, while the GPU has " +
             formatGigabytes(machine.graphics) + " (plus up to " + formatGigabytes(machine.shared) +
             " it can borrow from system memory) and " + formatGigabytes(machine.freeSystem) +
             " of system memory is free." + advice + "\n\n" + summary;
    case CapacityVerdict::overLimit:
      return "This scene is larger than the graphics API allows: " + verdict.limitMessage + "." + advice + "\n\n" +
             summary;
  }
  return {};
}

// Sizes are shifted right by 20 bits, so they are whole MiB rounded down: 1610612736 bytes print
// as 1536. An unknown figure prints as 0.
std::string capacityLine(const SceneCounts& c, const MemoryNeed& need, const MachineCapacity& machine,
                         const CapacityVerdict& verdict) {
  using platform::formatUInt;
  return "SCENE CAPACITY meshes=" + formatUInt(c.meshes) + " instances=" + formatUInt(c.instances) +
         " vertices=" + formatUInt(c.vertices) + " triangles=" + formatUInt(c.triangles) +
         " largest_mesh=" + formatUInt(c.largestMesh) + " need_gpu_mb=" + formatUInt(need.graphics >> 20) +
         " need_ram_mb=" + formatUInt(need.system >> 20) + " gpu_mb=" + formatUInt(machine.graphics >> 20) +
         " shared_mb=" + formatUInt(machine.shared >> 20) + " ram_available_mb=" + formatUInt(machine.freeSystem >> 20) +
         " verdict=" + verdictName(verdict.code);
}
