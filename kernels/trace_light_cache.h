#pragma once

// The light cache: a hashed world-space cache of the radiance that diffuse surfaces send back, which
// the "-lc" forms of the path tracer ("-lc-ld" with the low-discrepancy stream) write and read, and
// its two passes ("light-cache-begin", "light-cache-resolve"), one thread per cell, 256 a group.
//
// Buffer (u26 in the trace, root u0 in the passes): a 256-byte header, then 52-byte cells.
//
//   header word  content
//   0..11        the constants of the frame's begin pass (LightCacheConstants, bindings.h)
//   12           frame number: 1 after the initialising begin, one more at every other begin
//   13           kLightCacheMagic once a begin pass has run
//   16..21       counters of the frame (cleared by every begin): ended (paths that ended into a cell),
//                update (cells the resolve blended), miss (lookups that found no mature cell where a
//                path could have ended), writes (radiance records), cells (occupied), mature
//
//   cell word    content
//   0            key: 0 for a free cell, else a second hash of the cell's place (never 0)
//   1            the last frame a path touched the cell
//   2            samples blended so far (low 16 bits, at most maxCount), frames blended (high 16 bits)
//   3..8         this frame's radiance sums, red, green, blue, each a 64-bit fixed-point number (low
//                word, high word) in units of 1 / radiance scale
//   9            this frame's number of records
//   10..12       the cached radiance, red, green, blue (f32)
//
// A cell is a cube of edge s = 0.005 m x 2^L, the smallest such edge not below max(0.005 m, cellSize x
// the footprint of one trace pixel at the point's distance from the eye), so cells grow with the camera
// distance; its place is the point's cube at that level and the dominant axis (with sign) of the surface
// normal. The place hashes to a first cell; up to 8 cells from there are probed (the first free one is
// claimed with a compare-exchange).
//
// What the trace does (the frame's path depth, cap level and footprint scale from the header):
// - at every diffuse (Lambert) vertex of a path it finds the cell of the point and, when the cell is
//   mature (at least minSamples blended), the path ends into it: at and beyond the cap level (when the
//   level is above 0), or where the path's ray cone is wider than footprintScale x the cell's edge.
//   The path then adds its throughput times the cell's radiance and stops;
// - otherwise the vertex is remembered, and when the path has ended its radiance after the vertex
//   (what the path gathered beyond the vertex, over the throughput that reached it) is added into the
//   cell, clamped to radianceClamp (in fixed-point units). Light emitted by the vertex itself is not part
//   of it, and a path that ended into a cell has the cell's radiance in what it gives the vertices before.
//   So the cache holds the radiance a diffuse surface scatters, all bounces through the cache included.
//   Its bias: the radiance is averaged over a cell, over the frames it blends, and clamped.
//
// Begin: mode 2 clears every cell and the header, mode 1 every cell; every mode writes the constants,
// advances the frame number and clears the counters (mode 0 runs one group for that). Resolve: a cell
// with records this frame blends their mean in, at updateRate, or 1 / n for its n-th frame while that
// is larger (a young cell); a cell untouched for more than 120 frames is freed; the cells and mature
// counters are filled.

#include <array>
#include <cstdint>

#include "kernels/bindings.h"
#include "kernels/dispatch_context.h"
#include "kernels/trace_math.h"

namespace kernels::trace {

inline constexpr std::uint32_t kLightCacheMagic = 0x3148434Cu;
inline constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;
inline constexpr std::uint32_t kLightCacheCellWords = kLightCacheCellBytes / 4;

enum LightCacheCounter : std::uint32_t { kEnded = 0, kUpdate = 1, kMiss = 2, kWrites = 3, kCells = 4, kMature = 5 };

class LightCache {
 public:
  LightCache() = default;
  LightCache(const DispatchContext& ctx, const FrameBlock& frame);

  bool on() const { return on_; }
  std::uint32_t capLevel() const { return capLevel_; }
  float footprintScale() const { return footprintScale_; }

  struct Cell {
    std::uint32_t index = kNoCell;
    float edge = 0;
  };
  // The cell of the point (claimed when free and claim is set); index kNoCell when none.
  Cell find(V3 p, V3 normal, bool claim) const;
  // Whether a path may end into the cell, and the radiance it then takes.
  bool mature(const Cell& c, V3& radiance) const;
  // Adds one record of radiance to the cell.
  void add(const Cell& c, V3 radiance) const;
  void count(LightCacheCounter counter, std::uint32_t n = 1) const;

 private:
  AtomicWords words_;
  bool on_ = false;
  std::uint32_t cellMask_ = 0, frame_ = 0, minSamples_ = 1, capLevel_ = 0;
  float scale_ = 512, clamp_ = 0, cellPixels_ = 64, minEdge_ = 0.005f, footprintScale_ = 1, pixelAngle_ = 0;
  V3 eye_;
};

// What a path of the trace keeps for the cache: its first diffuse vertices, each with the radiance the
// path had gathered and the throughput that reached it when it arrived there.
struct LightCachePath {
  static constexpr std::uint32_t kMaxVertices = 6;
  struct Vertex {
    LightCache::Cell cell;
    V3 mark, throughput;
  };
  std::array<Vertex, kMaxVertices> vertices;
  std::uint32_t count = 0;
};

// The counters of a group, added to the header once.
struct LightCacheTally {
  std::uint32_t ended = 0, miss = 0, writes = 0;
  void flush(const LightCache& cache) const;
};

// At a diffuse vertex at this bounce, with the path's cone width there, its radiance so far and its
// throughput: true when the path ends into the cache (cached: the cell's radiance); otherwise the
// vertex is remembered when record is set.
bool lightCacheVertex(const LightCache& cache, LightCachePath& path, V3 p, V3 normal, std::uint32_t bounce, float cone,
                      V3 radiance, V3 throughput, bool record, V3& cached, LightCacheTally& tally);
// After the path: adds what it gathered beyond each remembered vertex into that vertex's cell.
void lightCacheFinish(const LightCache& cache, const LightCachePath& path, V3 radiance, LightCacheTally& tally);

}  // namespace kernels::trace
