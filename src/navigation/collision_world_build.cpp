// Building the collision world from the scene: mesh boxes and instance counts, the scatter rules,
// the instance pass, one triangle hierarchy per used mesh built in parallel (largest first), the
// instance hierarchy, the statistics and the floor cells that stand in for scatter.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "navigation/joined_threads.h"
#include "navigation/walk_world.h"
#include "platform/processor_count.h"

namespace walk {

namespace {
namespace collision_world_build_local {

// Workers load this once per mesh while another thread may store it, hence the atomic; null means
// no call.
std::atomic<MeshBuildProbe> meshBuildProbe{nullptr};

Vec3 toVec3(const Float3& p) { return {p.x, p.y, p.z}; }

bool finite(Vec3 p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Whether the mesh's vertex and triangle ranges are not empty and lie within the scene arrays.
bool meshRangesValid(const MeshRange& mesh, const SceneSpans& scene) {
  if (mesh.triangleCount == 0 || mesh.vertexCount == 0) return false;
  // The sums are taken in 64 bits because a first index plus a count near 2^32 would wrap in 32
  // bits and pass the test.
  const std::uint64_t vertexEnd = std::uint64_t{mesh.firstVertex} + mesh.vertexCount;
  const std::uint64_t indexEnd = 3 * (std::uint64_t{mesh.firstTriangle} + mesh.triangleCount);
  return vertexEnd <= scene.positions.size() && indexEnd <= scene.indices.size();
}

bool isExcluded(const SceneSpans& scene, std::uint64_t triangle) {
  // A triangle past the end of the flags counts as not excluded, so an empty flag array excludes
  // nothing.
  return triangle < scene.excluded.size() && scene.excluded[triangle] != 0;
}

// One used mesh: its vertices, its collidable triangles under a hierarchy, their indices in the
// hierarchy's order, its bounds. Flagged triangles are counted in excluded.
void buildMeshShape(std::uint32_t m, const SceneSpans& scene, MeshShape& shape, std::uint64_t& excluded) {
  const MeshRange& range = scene.meshes[m];
  shape.vertices.resize(range.vertexCount);
  for (std::uint32_t v = 0; v < range.vertexCount; ++v) shape.vertices[v] = toVec3(scene.positions[range.firstVertex + v]);

  std::vector<Box> boxes;
  std::vector<std::uint32_t> kept;
  boxes.reserve(range.triangleCount);
  kept.reserve(range.triangleCount);
  for (std::uint32_t t = 0; t < range.triangleCount; ++t) {
    const std::uint32_t* corner = &scene.indices[3 * (std::uint64_t{range.firstTriangle} + t)];
    // Corner indices are relative to the mesh's first vertex, so they are checked against its
    // vertex count and can index the copied vertices directly.
    if (corner[0] >= range.vertexCount || corner[1] >= range.vertexCount || corner[2] >= range.vertexCount) continue;
    const Vec3 p = shape.vertices[corner[0]], q = shape.vertices[corner[1]], r = shape.vertices[corner[2]];
    // A triangle with a vertex that is not a finite number is as useless as a degenerate one, and an
    // infinite one would stretch every box above it.
    if (!finite(p) || !finite(q) || !finite(r)) continue;
    const Vec3 n = cross(q - p, r - p);
    // The cross product's length is twice the area, so this drops triangles whose doubled area is
    // under 1e-12. It comes before the exclusion test, so degenerate triangles are not counted as
    // excluded.
    if (dot(n, n) < 1e-24f) continue;
    if (isExcluded(scene, std::uint64_t{range.firstTriangle} + t)) {
      ++excluded;
      continue;
    }
    Box box;
    box.grow(p);
    box.grow(q);
    box.grow(r);
    boxes.push_back(box);
    kept.push_back(t);
  }

  std::vector<std::uint32_t> order;
  buildMeshBvh(boxes, order, shape.nodes, 8, 8);
  shape.indices.resize(3 * order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    // The hierarchy's order refers to positions in boxes, and kept turns those back into triangle
    // numbers of the mesh. With order[0] = 5 and kept[5] = 7, triangle 7 fills indices 0 to 2.
    // Leaves can then address their triangles as a contiguous run.
    const std::uint32_t* corner = &scene.indices[3 * (std::uint64_t{range.firstTriangle} + kept[order[k]])];
    for (int c = 0; c < 3; ++c) shape.indices[3 * k + c] = corner[c];
  }
  if (!shape.nodes.empty()) shape.bounds = shape.nodes[0].box;
  shape.nodes.shrink_to_fit();
}

struct FloorCandidate {
  Box box;
  std::uint32_t instance = 0;
};

// Step 13: the cells under the candidates (the higher top wins a cell), each kept only when a ray
// down from above its top meets nothing of the instances, then added to the world and its bounds.
void buildFloorCells(CollisionWorld& world, const std::vector<FloorCandidate>& candidates, float s) {
  std::unordered_map<std::uint64_t, FloorCell> cells;
  for (const FloorCandidate& candidate : candidates) {
    CellRange range;
    // A candidate that would cover more than 64 cells adds no cells at all.
    if (!cellRange(candidate.box.min.x, candidate.box.max.x, candidate.box.min.y, candidate.box.max.y, s, 64, range)) {
      continue;
    }
    // The counters are 64 bits wide because a range may end at the largest 32-bit value, where a
    // 32-bit increment would overflow and the loop could not end.
    for (std::int64_t x = range.x0; x <= range.x1; ++x) {
      for (std::int64_t y = range.y0; y <= range.y1; ++y) {
        const FloorCell cell{candidate.box.max.z, candidate.instance};
        const auto [found, inserted] =
            cells.try_emplace(floorCellKey(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)), cell);
        // On equal tops the earlier candidate keeps the cell, and with it the instance whose
        // visibility governs the cell.
        if (!inserted && cell.top > found->second.top) found->second = cell;
      }
    }
  }

  // The cells stay in a local map during this pass. The world has no floor cells yet, so the rays
  // meet instances alone and one cell cannot remove another.
  for (auto it = cells.begin(); it != cells.end();) {
    // The casts through 32 bits restore the sign: column -1 is stored as 0xFFFFFFFF and comes back
    // as -1.
    const auto x = static_cast<std::int32_t>(it->first >> 32);
    const auto y = static_cast<std::int32_t>(it->first & 0xFFFFFFFFu);
    const float start = it->second.top + 0.05f;
    const float bottom = world.bounds.valid() ? world.bounds.min.z : start - 1000.0f;
    const Vec3 origin{(static_cast<float>(x) + 0.5f) * s, (static_cast<float>(y) + 0.5f) * s, start};
    // The ray runs down through the cell's centre and ends 1 m below the instances' lowest point.
    // With a top of 0.3 and a bottom of -2, it starts at 0.35 and is 3.35 long, ending at -3.
    // Without instance bounds it is about 1001 m long.
    if (world.raycast(origin, {0.0f, 0.0f, -1.0f}, start - bottom + 1.0f).hit) {
      it = cells.erase(it);
    } else {
      ++it;
    }
  }

  world.cellSize = s;
  world.floorCells = std::move(cells);
  world.floorCellCount = world.floorCells.size();
  world.byteEstimate += 32 * world.floorCellCount;
  // The bounds grow after the rays are done, since the ray length is derived from the instances'
  // bounds. Two opposite corners cover a cell's square: column 2 with size 0.5 spans x from 1.0 to
  // 1.5.
  for (const auto& [key, cell] : world.floorCells) {
    const auto x = static_cast<float>(static_cast<std::int32_t>(key >> 32));
    const auto y = static_cast<float>(static_cast<std::int32_t>(key & 0xFFFFFFFFu));
    world.bounds.grow(Vec3{x * s, y * s, cell.top});
    world.bounds.grow(Vec3{(x + 1.0f) * s, (y + 1.0f) * s, cell.top});
  }
}

}  // namespace collision_world_build_local
}  // namespace

BuildSettings worldThreadSettings() {
  BuildSettings settings;
  // Half the usable processors, but at least one: a single processor gives 1 / 2 = 0, and a
  // setting of 0 would mean all processors to buildCollisionWorld.
  settings.workerThreads = std::max(platform::usableProcessorCount() / 2, 1u);
  return settings;
}

void setMeshBuildProbe(MeshBuildProbe probe) { collision_world_build_local::meshBuildProbe.store(probe); }

void buildBvhWorker(BvhBuildContext& context) {
  for (;;) {
    // The atomic increment hands each position to one worker. Since usedMeshes holds no mesh
    // twice, a worker is alone in writing its mesh's shape and excluded count, and no lock is
    // needed. The counter runs past the end as workers leave.
    const std::size_t position = context.next.fetch_add(1);
    if (position >= context.usedMeshes.size()) return;
    const std::uint32_t m = context.usedMeshes[position];
    if (const MeshBuildProbe probe = collision_world_build_local::meshBuildProbe.load()) probe(m);
    collision_world_build_local::buildMeshShape(m, *context.scene, context.world->meshes[m], (*context.excludedPerMesh)[m]);
  }
}

std::shared_ptr<CollisionWorld> buildCollisionWorld(const SceneSpans& scene, const BuildSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t meshCount = scene.meshes.size();
  const std::size_t instanceRecords = scene.instances.size();
  auto world = std::make_shared<CollisionWorld>();
  // Sized in full before the workers start, because they hold references into this vector. Meshes
  // that are not built keep an empty shape, so mesh numbers stay those of the scene.
  world->meshes.resize(meshCount);

  // 2, 3. Mesh boxes and instance counts.
  std::vector<Box> meshBoxes(meshCount);
  for (std::size_t m = 0; m < meshCount; ++m) {
    const MeshRange& range = scene.meshes[m];
    // A mesh with invalid ranges keeps an empty box, which makes the instance pass drop its
    // instances.
    if (!collision_world_build_local::meshRangesValid(range, scene)) continue;
    for (std::uint32_t v = 0; v < range.vertexCount; ++v) meshBoxes[m].grow(collision_world_build_local::toVec3(scene.positions[range.firstVertex + v]));
  }
  std::vector<std::uint32_t> instancesOfMesh(meshCount, 0);
  for (const WorldInstance& instance : scene.instances) {
    if (instance.mesh < meshCount) ++instancesOfMesh[instance.mesh];
  }

  // 4. Scatter meshes: much instanced and dense, or much instanced with many collidable triangles.
  std::vector<bool> scatterMesh(meshCount, false);
  // A density limit of zero or less turns off both mesh rules, the triangle count rule included;
  // the small-size rule in the instance pass still applies.
  if (settings.scatterDensity > 0.0f) {
    for (std::size_t m = 0; m < meshCount; ++m) {
      if (!meshBoxes[m].valid() || instancesOfMesh[m] < settings.scatterInstanceMinimum) continue;
      const MeshRange& range = scene.meshes[m];
      const Vec3 d = meshBoxes[m].max - meshBoxes[m].min;
      const double area = 2.0 * (double{d.x} * d.y + double{d.y} * d.z + double{d.z} * d.x);
      // Triangles per area of the mesh's own box, before instance transforms. A unit cube has area
      // 6, so 6000 triangles give a density of 1000. The lower limit on the area avoids dividing
      // by zero when the box is a point or a line.
      bool scatter = static_cast<double>(range.triangleCount) / std::max(1e-6, area) > settings.scatterDensity;
      if (!scatter && settings.scatterTriangles != 0) {
        std::uint64_t collidable = range.triangleCount;
        for (std::uint32_t t = 0; t < range.triangleCount; ++t) {
          if (collision_world_build_local::isExcluded(scene, std::uint64_t{range.firstTriangle} + t)) --collidable;
        }
        scatter = collidable > settings.scatterTriangles;
      }
      scatterMesh[m] = scatter;
    }
  }

  // 5. The instance pass.
  std::vector<bool> meshUsed(meshCount, false);
  std::vector<collision_world_build_local::FloorCandidate> candidates;
  for (std::size_t j = 0; j < instanceRecords; ++j) {
    const WorldInstance& record = scene.instances[j];
    InstanceShape shape;
    const bool finiteTransform = std::all_of(std::begin(record.transform.m), std::end(record.transform.m),
                                             [](float v) { return std::isfinite(v); });
    // The order matters: the mesh number is checked before it indexes meshBoxes, and the inverse
    // is computed last, straight into the shape that is stored below.
    if (record.mesh >= meshCount || !meshBoxes[record.mesh].valid() || !finiteTransform ||
        !invertAffine(record.transform, shape.inverse)) {
      ++world->droppedInstances;
      continue;
    }
    const Box box = transformBox(record.transform, meshBoxes[record.mesh]);
    const Vec3 extent = box.max - box.min;
    // Size is judged on the world box, so scale counts: a 0.1 m mesh scaled by 5 measures 0.5 m
    // here.
    const bool small = settings.smallScatterSize > 0.0f &&
                       instancesOfMesh[record.mesh] >= settings.scatterInstanceMinimum &&
                       std::max({extent.x, extent.y, extent.z}) < settings.smallScatterSize;
    if (small || scatterMesh[record.mesh]) {
      ++world->scatterSkipped;
      // Scatter low enough becomes a candidate for floor cells; taller scatter leaves no collision
      // behind. The scene index goes along so that hiding the instance also hides its cells.
      if (settings.floorCellSize > 0.0f && extent.z <= settings.floorCellHeight) {
        candidates.push_back({box, static_cast<std::uint32_t>(j)});
      }
      continue;
    }
    // Marked here and not earlier, so a mesh whose instances are all scatter or dropped gets no
    // hierarchy.
    meshUsed[record.mesh] = true;
    shape.transform = record.transform;
    shape.mesh = record.mesh;
    shape.sceneInstance = static_cast<std::uint32_t>(j);
    world->instances.push_back(shape);
  }

  // 6, 7. The used meshes, largest first, built by the workers.
  std::vector<std::uint32_t> used;
  for (std::size_t m = 0; m < meshCount; ++m) {
    if (meshUsed[m]) used.push_back(static_cast<std::uint32_t>(m));
  }
  // Starting with the largest meshes keeps a big one from being left to a single worker at the
  // end. The stable sort keeps equal meshes in scene order.
  std::stable_sort(used.begin(), used.end(), [&](std::uint32_t a, std::uint32_t b) {
    return scene.meshes[a].triangleCount > scene.meshes[b].triangleCount;
  });
  std::vector<std::uint64_t> excludedPerMesh(meshCount, 0);
  BvhBuildContext context;
  context.usedMeshes = used;
  context.scene = &scene;
  context.world = world.get();
  context.excludedPerMesh = &excludedPerMesh;
  const unsigned setting =
      settings.workerThreads != 0 ? settings.workerThreads : platform::usableProcessorCount();
  // There is no use for more workers than meshes: 3 meshes and a setting of 8 give 3. With no
  // mesh, one worker starts and returns at once.
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(std::max<std::size_t>(used.size(), 1), setting));
  // The context points at locals of this function and the steps below read the finished shapes, so
  // all workers must have ended when this call returns.
  runJoined(workers, [&context](unsigned) { buildBvhWorker(context); });

  // 8, 9. Compaction and the instance hierarchy.
  std::vector<Box> instanceBoxes;
  instanceBoxes.reserve(world->instances.size());
  std::size_t kept = 0;
  // Compacts in place; kept cannot pass the read position, so no unread instance is overwritten.
  // Boxes and instances advance together: if the second of three is dropped, the third moves to
  // slot 1 and its box is also box 1, as instanceOrder requires.
  for (const InstanceShape& instance : world->instances) {
    const MeshShape& mesh = world->meshes[instance.mesh];
    if (mesh.nodes.empty()) {
      ++world->droppedInstances;
      continue;
    }
    // Uses the hierarchy's bounds, which cover collidable triangles, and not meshBoxes, which
    // include every vertex.
    instanceBoxes.push_back(transformBox(instance.transform, mesh.bounds));
    world->instancedTriangles += mesh.indices.size() / 3;
    world->instances[kept++] = instance;
  }
  world->instances.resize(kept);
  world->instances.shrink_to_fit();
  buildMeshBvh(instanceBoxes, world->instanceOrder, world->instanceNodes, 2, 4);

  // 10 to 12. Visibility, bounds and statistics.
  world->visibility.assign(instanceRecords, 1);
  world->instanceCount = kept;
  if (!world->instanceNodes.empty()) world->bounds = world->instanceNodes[0].box;
  // Each mesh counts once here, however many instances use it; instancedTriangles counts it per
  // instance.
  for (std::size_t m = 0; m < meshCount; ++m) {
    const MeshShape& mesh = world->meshes[m];
    world->triangleCount += mesh.indices.size() / 3;
    world->nodeCount += mesh.nodes.size();
    world->byteEstimate += 12 * mesh.vertices.size() + 32 * mesh.nodes.size() + 4 * mesh.indices.size();
    if (!mesh.nodes.empty()) ++world->meshCount;
    world->excludedTriangles += excludedPerMesh[m];
  }
  world->nodeCount += world->instanceNodes.size();
  // In four-byte units: a node takes 8, as in the 32 bytes above, and an instance 26, from two
  // transforms of 12 floats and two indices. Visibility adds one byte per scene record.
  world->byteEstimate +=
      4 * (world->instanceOrder.size() + 8 * world->instanceNodes.size() + 26 * std::uint64_t{kept}) + instanceRecords;

  // 13. Floor cells.
  if (settings.floorCellSize > 0.0f && !candidates.empty()) collision_world_build_local::buildFloorCells(*world, candidates, settings.floorCellSize);

  // 14.
  world->buildSeconds =
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
      1e9;
  return world;
}

}  // namespace walk
