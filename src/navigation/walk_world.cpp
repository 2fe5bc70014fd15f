#include "navigation/walk_world.h"

#include <chrono>

#include "scene/asset.h"

namespace walk {

void initWorldStats(WorldStats& stats) { stats = WorldStats{}; }

WorldJob::~WorldJob() {
  if (thread.joinable()) thread.join();
}

namespace {

void buildWorld(WorldJob& job) {
  const auto start = std::chrono::steady_clock::now();
  job.stats.meshes = job.meshes.size();
  job.stats.instances = job.instances.size();
  for (const InstanceRecord& instance : job.instances) {
    const std::uint32_t mesh = instance.instanceIdAndMask & 0xFFFFFFu;
    if (mesh < job.meshes.size()) job.stats.triangles += job.meshes[mesh].triangleCount;
  }
  job.stats.buildMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  job.ok.store(true);
  job.done.store(true);
}

}  // namespace

std::shared_ptr<WorldJob> buildWorldInBackground(Asset& asset) {
  auto job = std::make_shared<WorldJob>();
  job->positions = std::move(asset.positions);
  job->instances = std::move(asset.instances);
  job->indices = asset.indices;
  job->faceRecords = asset.faceRecords;
  job->meshes = asset.meshes;
  initWorldStats(job->stats);
  job->thread = std::thread([raw = job.get()] { buildWorld(*raw); });
  return job;
}

}  // namespace walk
