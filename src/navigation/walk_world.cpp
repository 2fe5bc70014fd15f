/*
 * Turns the scene arrays taken from an asset into a collision world on a detached thread. The
 * caller gets a WorldJob at once, while the thread marks cut-out triangles, reduces the instances
 * and runs the build. Asset and thread share no arrays, and the job's done flag is the only signal
 * between the two sides.
 */
#include "navigation/walk_world.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "navigation/joined_threads.h"
#include "platform/processor_count.h"
#include "platform/thread_priority.h"
#include "scene/asset.h"

namespace walk {

void copyFlagBitChunk(const ExclusionSource& source, std::uint8_t* bytes, std::size_t first, std::size_t end) {
  const std::uint32_t* records = source.records.data();
  for (std::size_t k = first; k < end; ++k) {
    const std::uint32_t word = records[4 * k + 3];
    // A triangle past the end of the colours is tested with all bits set.
    const std::uint32_t colour = k < source.colours.size() ? source.colours[k] : 0xFFFFFFFFu;
    bytes[k] = source.cutouts != nullptr && source.cutouts->cuts(word, colour) ? 1 : 0;
  }
}

unsigned fillExclusionBytes(const ExclusionSource& source, std::vector<std::uint8_t>& bytes) {
  const std::size_t n = source.records.size() / 4;
  bytes.resize(n);
  unsigned chunks = 1;
  if (n > kExclusionChunkThreshold) chunks = std::min(platform::usableProcessorCount(), 8u);
  // Each chunk ends where the next begins, so no byte is written twice or missed. With 1048577
  // records and 8 chunks, seven take 131072 and the last takes 131073.
  runJoined(chunks, [&](unsigned k) { copyFlagBitChunk(source, bytes.data(), k * n / chunks, (k + 1) * n / chunks); });
  return chunks;
}

void worldThread(std::shared_ptr<WorldJob> job, std::shared_ptr<Owned> owned) {
  platform::setThreadBelowNormal(platform::currentThreadId(), true);
  try {
    fillExclusionBytes({owned->triangleRecords, owned->faceColours, &owned->cutouts}, owned->excluded);
    // Swapping with an empty vector gives the memory back before the build, which clear would not
    // promise.
    std::vector<std::uint32_t>().swap(owned->triangleRecords);
    SceneArray<std::uint32_t>().swap(owned->faceColours);

    owned->instances.resize(owned->instanceRecords.size());
    for (std::size_t j = 0; j < owned->instanceRecords.size(); ++j) {
      const InstanceRecord& record = owned->instanceRecords[j];
      std::memcpy(owned->instances[j].transform.m, record.transform, sizeof(record.transform));
      owned->instances[j].mesh = record.instanceIdAndMask & 0xFFFFFFu;
    }
    std::vector<InstanceRecord>().swap(owned->instanceRecords);

    // The spans only borrow from owned, so its arrays must stay unchanged until the build returns.
    const SceneSpans scene{owned->positions, owned->indices, owned->excluded, owned->meshRanges, owned->instances};
    job->world = buildCollisionWorld(scene, worldThreadSettings());
  } catch (const std::exception& e) {
    job->world.reset();
    job->error = e.what();
  } catch (...) {
    job->world.reset();
    job->error = "unknown error";
  }
  // The arrays are released before done is set, and done comes last because it publishes world and
  // error to the reader.
  owned.reset();
  job->done.exchange(true);
}

std::shared_ptr<WorldJob> buildWorldInBackground(Asset& asset) {
  auto job = std::make_shared<WorldJob>();
  auto owned = std::make_shared<Owned>();
  owned->positions = std::move(asset.positions);
  owned->indices = std::move(asset.indices);
  owned->triangleRecords = std::move(asset.faceRecords);
  owned->faceColours = std::move(asset.faceColours);
  owned->cutouts = asset.faceCutouts;
  owned->instanceRecords = std::move(asset.instances);
  owned->meshRanges = asset.meshes;
  // Moved-from vectors are left empty, as the asset's readers expect.
  asset.positions.clear();
  asset.indices.clear();
  asset.faceRecords.clear();
  asset.faceColours.clear();
  asset.instances.clear();
  // The thread holds its own reference to the job, so the caller may drop the returned one at any
  // time.
  std::thread(worldThread, job, std::move(owned)).detach();
  return job;
}

}  // namespace walk
