#pragma once

// The collision world of walk mode, built on a thread of its own after the scene build from the
// geometry of the loaded Asset, so that the load does not wait for it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "scene/scene_geometry.h"

struct Asset;

namespace walk {

// Figures of one world build.
struct WorldStats {
  std::uint64_t meshes = 0;
  std::uint64_t instances = 0;
  std::uint64_t triangles = 0;  // over all instances
  double buildMs = 0.0;
};

// Zero-fills the statistics before the build thread starts.
void initWorldStats(WorldStats& stats);

// One background build: the geometry it owns and the thread that works on it. The thread is joined
// when the job goes.
struct WorldJob {
  SceneArray<Float3> positions;
  std::vector<InstanceRecord> instances;
  SceneArray<std::uint32_t> indices;
  std::vector<std::uint32_t> faceRecords;
  std::vector<MeshRange> meshes;
  WorldStats stats;
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};
  std::thread thread;

  WorldJob() = default;
  WorldJob(const WorldJob&) = delete;
  WorldJob& operator=(const WorldJob&) = delete;
  ~WorldJob();
};

// Moves positions and instances out of the asset, copies indices, face records and meshes, and starts
// the build thread.
std::shared_ptr<WorldJob> buildWorldInBackground(Asset& asset);

}  // namespace walk
