/*
 * Reads the scene file into flat arrays shared by all meshes, followed by one record per instance.
 * A first pass visits just the mesh headers to total the counts, compare them with the file's
 * length and let the caller refuse the scene before the big arrays are allocated. The second pass
 * fills the arrays, either in one thread or by cutting the file into jobs that up to eight workers
 * take from a shared counter. Both ways apply the same index and instance checks and build the
 * same mesh ranges.
 */
#include "scene/scene_geometry.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/memory_status.h"
#include "platform/processor_count.h"
#include "scene/load_stage.h"
#include "scene/scene_file_stream.h"

// Numbers are copied from the file without swapping bytes, which gives the right values just on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little, "scene files are read straight into memory");

namespace {
namespace scene_geometry_local {

constexpr std::uint32_t kMaxHeaderCount = 16777216;
// 33554424 is 2796202 * 12, so no job splits a position.
constexpr std::uint64_t kPositionJobBytes = 33554424;  // a multiple of 12 below 32 MiB
constexpr std::uint64_t kArrayJobBytes = 33554432;     // 32 MiB
// 645277 * 52 is 33554404 bytes; one more record would pass 32 MiB. Whole records per job let each
// worker decode its piece alone.
constexpr std::uint64_t kInstanceJobRecords = 645277;  // 52-byte records below 32 MiB
constexpr std::uint64_t kReadPiece = 33554432;
constexpr unsigned kMaxWorkers = 8;

enum class JobKind : std::uint8_t { positions, indices, faceColours, instances };

// One piece of the file for one worker. Instance jobs have no destination, since their records are
// converted on the way, and use firstInstance instead. The mesh number matters for index jobs,
// which need its vertex count.
struct ReadJob {
  std::uint64_t offset;
  void* destination;
  std::uint64_t bytes;
  std::uint32_t mesh;
  JobKind kind;
  std::uint32_t firstInstance;
};

// State shared by the workers. The pointers are borrowed and must outlive them, and everything but
// the atomics is set before the first thread starts. Jobs write to separate ranges, so the arrays
// need no lock. The flags only ever go from 0 to 1.
struct SceneReadJobs {
  const platform::File* file = nullptr;
  std::vector<ReadJob> jobs;
  const std::vector<MeshSize>* meshSizes = nullptr;
  InstanceRecord* instances = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint8_t> failed{0};
  std::atomic<std::uint8_t> badIndex{0};
  std::atomic<std::uint8_t> badInstance{0};
};

// Returns false at the first short read; the bytes before it stay in the destination.
bool readFully(const platform::File& file, std::uint64_t offset, unsigned char* out, std::uint64_t bytes) {
  while (bytes > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min(bytes, kReadPiece));
    if (file.readAt(offset, out, piece) != piece) return false;
    out += piece;
    offset += piece;
    bytes -= piece;
  }
  return true;
}

// Gives 0 for an empty range.
std::uint32_t largestIndex(const std::uint32_t* p, std::size_t count) {
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < count; ++i) m = std::max(m, p[i]);
  return m;
}

// Runs on each thread until the jobs run out or a read fails somewhere. Results go into the shared
// arrays and flags, never out as an exception.
void sceneReadWorker(SceneReadJobs& shared) {
  try {
    std::vector<unsigned char> local;
    const std::uint32_t meshCount = static_cast<std::uint32_t>(shared.meshSizes->size());
    for (;;) {
      // Each job number is handed out once. The counter may run past the end of the list by one
      // per worker, which is how they learn to stop.
      const std::size_t index = shared.next.fetch_add(1);
      if (index >= shared.jobs.size() || shared.failed.load()) return;
      const ReadJob& job = shared.jobs[index];
      if (job.kind == JobKind::instances) {
        local.resize(static_cast<std::size_t>(job.bytes));
        if (!readFully(*shared.file, job.offset, local.data(), job.bytes)) {
          shared.failed.exchange(1);
          return;
        }
        const std::size_t records = local.size() / 52;
        for (std::size_t r = 0; r < records; ++r) {
          const unsigned char* p = local.data() + r * 52;
          std::uint32_t mesh;
          std::memcpy(&mesh, p, 4);
          if (mesh >= meshCount) {
            // The record is left zeroed and the scan goes on; readSceneFile refuses the scene
            // after all workers are done.
            shared.badInstance.exchange(1);
            continue;
          }
          // A 52-byte record is the mesh index followed by twelve floats. It is copied out because
          // the bytes in the buffer need not be aligned for a float.
          float transform[12];
          std::memcpy(transform, p + 4, 48);
          shared.instances[job.firstInstance + r] = makeInstanceRecord(mesh, transform);
        }
        continue;
      }
      auto* out = static_cast<unsigned char*>(job.destination);
      if (!readFully(*shared.file, job.offset, out, job.bytes)) {
        shared.failed.exchange(1);
        return;
      }
      if (job.kind == JobKind::indices) {
        const std::uint32_t v = (*shared.meshSizes)[job.mesh].vertices;
        // Indices count from the mesh's own first vertex, so with v vertices the largest allowed
        // is v - 1. Each piece is checked on its own, so a triangle split between two jobs does no
        // harm.
        if (largestIndex(reinterpret_cast<const std::uint32_t*>(out), static_cast<std::size_t>(job.bytes / 4)) >= v)
          shared.badIndex.exchange(1);
      }
    }
  } catch (const std::exception&) {
    // An exception leaving a std::thread function would end the program, so it becomes the same
    // flag as a failed read.
    shared.failed.exchange(1);
  }
}

// Cuts one array into jobs of at most jobBytes. For 70000000 bytes and 33554432 per job the pieces
// are 33554432, 33554432 and 2891136. An empty array adds no job.
void addJobs(std::vector<ReadJob>& jobs, std::uint64_t offset, void* destination, std::uint64_t bytes,
             std::uint64_t jobBytes, std::uint32_t mesh, JobKind kind) {
  auto* out = static_cast<unsigned char*>(destination);
  for (std::uint64_t done = 0; done < bytes; done += jobBytes) {
    const std::uint64_t n = std::min(jobBytes, bytes - done);
    jobs.push_back({offset + done, out + done, n, mesh, kind, 0});
  }
}

// Running totals give each mesh its start in the shared arrays: sizes of (4 vertices, 2 triangles)
// and (8, 12) start at (0, 0) and (4, 2). The starts are stored in 32 bits, so the totals must
// stay below 2^32.
void buildMeshRanges(const std::vector<MeshSize>& sizes, std::vector<MeshRange>& meshes) {
  meshes.clear();
  meshes.reserve(sizes.size());
  std::uint64_t vertex = 0, triangle = 0;
  for (const MeshSize& s : sizes) {
    meshes.push_back({static_cast<std::uint32_t>(vertex), static_cast<std::uint32_t>(triangle), s.vertices, s.triangles});
    vertex += s.vertices;
    triangle += s.triangles;
  }
}

}  // namespace scene_geometry_local
}  // namespace

InstanceRecord makeInstanceRecord(std::uint32_t meshIndex, const float* transform) {
  InstanceRecord r{};
  std::memcpy(r.transform, transform, sizeof r.transform);
  // The low 24 bits hold the mesh index and the high 8 the visibility mask, with all bits set so
  // that any non-zero ray mask meets the instance. Mesh 5 gives 0xFF000005. The limit of 16777216
  // meshes keeps each index within the 24 bits.
  r.instanceIdAndMask = (meshIndex & 0xFFFFFFu) | 0xFF000000u;
  return r;
}

// On unless the variable starts with 0. It is read once, on the first call, so later changes have
// no effect.
bool parallelSceneReadEnabled() {
  static const bool enabled = [] {
    const std::string value =
        platform::environmentString("HALVANE_PARALLEL_SCENE_READ", 4, platform::EnvUnits::bytes);
    return !(!value.empty() && value[0] == '0');
  }();
  return enabled;
}

// Sizes all arrays, then fills them from several threads. Returns false when the file cannot be
// opened or fully read. The two bad flags are separate from that result, so the caller must check
// them after a true return. The sizes must already have been matched against the file's length.
bool readSceneFileParallel(const std::filesystem::path& path, const std::vector<MeshSize>& meshSizes,
                           std::uint32_t instanceCount, std::vector<MeshRange>& meshes, SceneArray<Float3>& positions,
                           SceneArray<std::uint32_t>& indices, SceneArray<std::uint32_t>& faceColours,
                           std::vector<InstanceRecord>& instances, bool& badIndex, bool& badInstance) {
  scene_geometry_local::buildMeshRanges(meshSizes, meshes);
  std::uint64_t vertices = 0, triangles = 0;
  for (const MeshSize& s : meshSizes) {
    vertices += s.vertices;
    triangles += s.triangles;
  }
  {
    // The scene arrays grow without being zeroed, so each element must be covered by a job below.
    auto size = [](auto& array, std::uint64_t count) {
      array.resize(static_cast<std::size_t>(count));
      platform::preferLargePages(array.data(), array.size() * sizeof(array[0]));
    };
    // The three large arrays are sized at the same time, while this thread zeroes the instance
    // records.
    std::thread a([&] { size(positions, vertices); });
    std::thread b([&] { size(indices, 3 * triangles); });
    std::thread c([&] { size(faceColours, triangles); });
    instances.assign(instanceCount, InstanceRecord{});
    a.join();
    b.join();
    c.join();
  }

  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, error);
  if (!file) return false;

  scene_geometry_local::SceneReadJobs shared;
  shared.file = &*file;
  shared.meshSizes = &meshSizes;
  shared.instances = instances.data();
  // Follows the file layout: 16 header bytes, then for each mesh 8 bytes of counts, positions,
  // indices and colours. A first mesh with 4 vertices and 2 triangles has its positions at 24,
  // indices at 72 and colours at 96, and the next mesh starts at 104.
  std::uint64_t offset = 16;
  for (std::size_t m = 0; m < meshSizes.size(); ++m) {
    const MeshRange& r = meshes[m];
    const std::uint64_t v = r.vertexCount, t = r.triangleCount;
    const auto mesh = static_cast<std::uint32_t>(m);
    offset += 8;
    scene_geometry_local::addJobs(shared.jobs, offset, positions.data() + r.firstVertex, 12 * v, scene_geometry_local::kPositionJobBytes, mesh, scene_geometry_local::JobKind::positions);
    offset += 12 * v;
    scene_geometry_local::addJobs(shared.jobs, offset, indices.data() + 3 * std::uint64_t{r.firstTriangle}, 12 * t, scene_geometry_local::kArrayJobBytes, mesh,
            scene_geometry_local::JobKind::indices);
    offset += 12 * t;
    scene_geometry_local::addJobs(shared.jobs, offset, faceColours.data() + r.firstTriangle, 4 * t, scene_geometry_local::kArrayJobBytes, mesh,
            scene_geometry_local::JobKind::faceColours);
    offset += 4 * t;
  }
  // A million instances make two jobs, of 645277 and 354723 records, the second starting 33554404
  // bytes after the first.
  for (std::uint64_t first = 0; first < instanceCount; first += scene_geometry_local::kInstanceJobRecords) {
    const std::uint64_t n = std::min<std::uint64_t>(scene_geometry_local::kInstanceJobRecords, instanceCount - first);
    shared.jobs.push_back({offset + 52 * first, nullptr, 52 * n, 0, scene_geometry_local::JobKind::instances, static_cast<std::uint32_t>(first)});
  }

  unsigned workers = platform::usableProcessorCount();
  if (workers == 0) workers = 1;
  workers = std::min(workers, scene_geometry_local::kMaxWorkers);
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  // Starts at 1 because the calling thread works as well; with one processor no thread is created.
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back(scene_geometry_local::sceneReadWorker, std::ref(shared));
  scene_geometry_local::sceneReadWorker(shared);
  // All workers must have finished before the file is closed and the flags are read, since they
  // use both through shared.
  for (std::thread& t : threads) t.join();
  file->close();
  badIndex = shared.badIndex.load() != 0;
  badInstance = shared.badInstance.load() != 0;
  return shared.failed.load() == 0;
}

// Loads the geometry or throws the error of its stage. The capacity check is called without a
// test, so it must be set, while headerMark may be empty. The one-thread path appends to the
// arrays in out, so they must arrive empty.
void readSceneFile(const std::filesystem::path& path, SceneGeometry& out,
                   const std::function<void(const SceneCounts&)>& capacityCheck,
                   const std::function<void()>& headerMark, bool allowParallel) {
  LoadStage stage(path, stage_text::kGeometry);
  SceneFileStream stream(path);

  std::uint32_t head[4];
  readFourByteArray(stream, head, 4);
  const std::uint32_t meshCount = head[1], instanceCount = head[2];
  // Both counts must be from 1 to 16777216, and the fourth word must name an existing instance.
  if (std::memcmp(head, "OLR1", 4) != 0 || meshCount < 1 || meshCount > scene_geometry_local::kMaxHeaderCount || instanceCount < 1 ||
      instanceCount > scene_geometry_local::kMaxHeaderCount || head[3] >= instanceCount)
    throw stagedRuntimeError("Invalid OLR1 header");
  out.movingInstance = head[3];

  SceneCounts counts;
  counts.meshes = meshCount;
  counts.instances = instanceCount;
  std::vector<MeshSize> sizes;
  for (std::uint32_t m = 0; m < meshCount; ++m) {
    std::uint32_t vt[2];
    readFourByteArray(stream, vt, 2);
    if (vt[0] == 0 || vt[1] == 0) throw stagedRuntimeError("Invalid mesh size");
    sizes.push_back({vt[0], vt[1]});
    counts.vertices += vt[0];
    counts.triangles += vt[1];
    counts.largestMesh = std::max<std::uint64_t>(counts.largestMesh, vt[1]);
    // Passes over 12 bytes of indices and 4 of colour per triangle and 12 per vertex, to land on
    // the next mesh's counts. A false size that leads past the end makes the next header read
    // fail.
    stream.skip(16 * std::uint64_t{vt[1]} + 12 * std::uint64_t{vt[0]});
  }

  const std::optional<std::uint64_t> fileSize = stream.size();
  if (fileSize) {
    // One mesh of 4 vertices and 2 triangles with one instance gives 16 + 8 + 48 + 32 + 52 = 156
    // bytes. A file that is longer is refused like one that is cut short.
    const std::uint64_t expected = 16 + 8 * counts.meshes + 12 * counts.vertices + 16 * counts.triangles + 52 * counts.instances;
    if (*fileSize != expected) throw stagedRuntimeError("Incomplete scene file (mesh / instance sizes do not match its length)");
  }

  // The caller can stop the load here by throwing, before memory for the geometry is reserved.
  capacityCheck(counts);

  // Without a known file size the length was not checked, so the reading falls back to one thread,
  // where each read is checked in turn.
  const bool parallel = allowParallel && parallelSceneReadEnabled() && fileSize.has_value();
  if (!parallel) {
    out.positions.reserve(static_cast<std::size_t>(counts.vertices));
    out.indices.reserve(static_cast<std::size_t>(3 * counts.triangles));
    out.faceColours.reserve(static_cast<std::size_t>(counts.triangles));
  }
  stream.clear();
  // Back to the first mesh's counts, right after the header.
  stream.seek(16);
  if (stream.failed()) throwSceneFileError(stream);

  if (parallel) {
    if (headerMark) headerMark();
    bool badIndex = false, badInstance = false;
    // A failed parallel read ends the load; it is not tried again in one thread.
    if (!readSceneFileParallel(path, sizes, instanceCount, out.meshes, out.positions, out.indices, out.faceColours,
                               out.instances, badIndex, badInstance))
      throwSceneFileError(stream);
    if (badIndex) throw stagedRuntimeError("Invalid mesh indices");
    if (badInstance) throw stagedRuntimeError("Invalid instance");
  } else {
    out.meshes.reserve(meshCount);
    for (std::uint32_t m = 0; m < meshCount; ++m) {
      std::uint32_t vt[2];
      readFourByteArray(stream, vt, 2);
      if (vt[0] == 0 || vt[1] == 0) throw stagedRuntimeError("Invalid mesh size");
      const std::uint32_t v = vt[0], t = vt[1];
      // The current array sizes are the mesh's starts, the same running totals that
      // buildMeshRanges computes.
      out.meshes.push_back({static_cast<std::uint32_t>(out.positions.size()),
                            static_cast<std::uint32_t>(out.faceColours.size()), v, t});
      const std::size_t p0 = out.positions.size();
      out.positions.resize(p0 + v);
      readTwelveByteArray(stream, out.positions.data() + p0, v);
      const std::size_t i0 = out.indices.size();
      out.indices.resize(i0 + 3 * std::size_t{t});
      readFourByteArray(stream, out.indices.data() + i0, 3 * std::size_t{t});
      if (scene_geometry_local::largestIndex(out.indices.data() + i0, 3 * std::size_t{t}) >= v) throw stagedRuntimeError("Invalid mesh indices");
      const std::size_t f0 = out.faceColours.size();
      out.faceColours.resize(f0 + t);
      readFourByteArray(stream, out.faceColours.data() + f0, t);
    }
    out.instances.reserve(instanceCount);
    for (std::uint32_t i = 0; i < instanceCount; ++i) {
      std::uint32_t mesh;
      readFourByteArray(stream, &mesh, 1);
      // Checked before the record is built, because the index would otherwise be cut to 24 bits
      // without notice.
      if (mesh >= meshCount) throw stagedRuntimeError("Invalid instance");
      float transform[12];
      readFourByteArray(stream, transform, 12);
      out.instances.push_back(makeInstanceRecord(mesh, transform));
    }
  }
  stream.close();
  stage.end();
}
