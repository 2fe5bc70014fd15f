#pragma once

// The texture streamer: keeps the block-compressed arrays of the scene's BC texture cache on the GPU as
// reserved (tiled) arrays whose memory is handed out in 64 KiB tiles. Only the packed tail of every
// layer (and the pinned layers) is always resident; finer levels are mapped and filled on demand from
// the GPU's feedback by a worker thread that reads the memory-mapped cache file.
//
// Threads: the constructor runs on the load thread; everything else but the worker's body runs on the
// thread that draws frames. The job mutex guards only the job queues, the in-flight count, the stop
// and ring-wait flags and the three ring positions.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "platform/files.h"
#include "platform/mapped_view.h"
#include "scene/texture_bc.h"
#include "textures/tile_heaps.h"

namespace texture_streaming {

inline constexpr std::uint64_t kTileBytes = 65536;
inline constexpr std::uint32_t kTilesPerHeap = 1024;  // 64 MiB heaps
inline constexpr std::uint32_t kChunkSlices = 2048;   // slices per reserved resource
inline constexpr std::uint64_t kNoCap = ~std::uint64_t{0};
inline constexpr std::uint8_t kNoLevel = 255;

struct StreamerOptions {
  std::shared_ptr<const texture_bc::CacheFile> cache;  // null: no cache
  std::uint32_t slotCount = 0;                         // material slots; slot 0 is never used; 0 counts as 1
  std::int32_t albedoCacheArray = -1;                  // index in the cache's array table; below 0: none
  std::int32_t albedoFormat = 71;                      // 71 (BC1_UNORM) or 77 (BC3_UNORM)
  std::int32_t surfaceCacheArrayA = -1;                // BC5 surface array, -1 none
  std::int32_t surfaceCacheArrayB = -1;                // BC4 surface array, -1 none
  std::vector<std::uint32_t> surfaceSlices;            // per surface slice: its slot minus one (= cache layer)
  std::vector<std::uint8_t> pinnedSlices;              // per albedo slice: nonzero = always fully resident
  std::uint32_t mipCap = 0;                            // finest levels that are never wanted
};

using TileRef = texture_tiles::TileRef;

struct StreamerStats {
  bool valid = false;
  std::uint32_t size = 0;
  std::uint32_t units = 0;
  std::uint32_t fullUnits = 0;
  std::uint32_t pinned = 0;
  std::uint64_t budgetBytes = 0;
  std::uint64_t residentBytes = 0;
  std::uint64_t peakBytes = 0;
  std::uint64_t baseBytes = 0;
  std::uint64_t requestedBytes = 0;
  std::uint64_t fullBytes = 0;
  std::uint64_t heapBytes = 0;
  std::uint64_t loadedBytes = 0;
  std::uint64_t evictedBytes = 0;
  std::uint64_t loads = 0;
  std::uint64_t evictions = 0;
  std::uint32_t pending = 0;
  std::uint32_t bias = 0;
  std::uint64_t feedbackReads = 0;
  double setupMs = 0.0;
  double waitMs = 0.0;
  double loadMs = 0.0;
  double starvedMs = 0.0;
};

// A committed buffer of max(size, 256) bytes named "texture streaming buffer"; throws
// "texture streaming: buffer allocation".
ComPtr<ID3D12Resource> createStreamingBuffer(ID3D12Device* device, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                                             D3D12_RESOURCE_STATES initialState, bool unorderedAccess);

// A transition of one subresource (or all of them).
D3D12_RESOURCE_BARRIER transitionBarrier(ID3D12Resource* resource, UINT subresource, D3D12_RESOURCE_STATES before,
                                         D3D12_RESOURCE_STATES after);

class Streamer {
 public:
  struct ReservedArray {
    ComPtr<ID3D12Resource> resource;               // the first chunk
    std::vector<ComPtr<ID3D12Resource>> chunks;    // one per 2048 slices
    std::uint32_t resourceFormat = 0;
    std::uint32_t viewFormat = 0;
    std::uint32_t requestedFormat = 0;
    std::uint32_t width = 0;
    std::uint32_t mipLevels = 0;
    std::uint32_t sliceCount = 0;
    std::int32_t cacheArray = -1;
    std::vector<std::uint32_t> slices;  // per slice: the cache layer it is read from
    std::uint8_t standardMips = 0;
    std::uint32_t packedTiles = 0;  // of one slice
    std::vector<std::uint32_t> tilesPerLevel;
    std::vector<std::uint32_t> widthInTiles;
    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints;  // one per level of a slice
    std::vector<std::uint32_t> rowCounts;
    std::vector<std::uint64_t> rowBytes;
    std::uint64_t packedBytes = 0;
  };

  struct Unit {
    std::uint8_t kind = 0;  // 0 albedo, 1 surface (both surface arrays)
    std::uint32_t layer = 0;
    std::uint32_t slot = 0;
    std::uint8_t finestResident = 0;
    std::uint8_t issuedLevel = kNoLevel;
    std::uint8_t requestedNow = kNoLevel;
    std::uint8_t requestedBefore = kNoLevel;
    std::uint64_t lastUse = 0;
    bool pinned = false;
    std::uint8_t bias = 0;
    std::vector<std::vector<TileRef>> levelTiles;  // per standard level (surface: array A's, then B's)
    std::vector<TileRef> tailTiles;
  };

  struct CopyEntry {
    std::uint32_t array = 0;
    std::uint32_t level = 0;
    std::uint64_t offset = 0;  // within the job's data, then within the ring
  };

  struct Job {
    std::uint32_t unit = 0;
    std::uint8_t firstLevel = 0;
    std::uint8_t lastLevel = 0;
    std::vector<std::vector<TileRef>> levelTiles;  // per level firstLevel..lastLevel
    std::vector<CopyEntry> copies;
    std::uint64_t ringStart = 0;
    std::uint64_t ringEnd = 0;
    std::uint64_t bytes = 0;
  };

  // What the scene build binds; all empty for a missing array.
  struct ArrayView {
    ComPtr<ID3D12Resource> resource;
    std::vector<ComPtr<ID3D12Resource>> chunks;
    std::uint32_t viewFormat = 0;
    std::uint32_t width = 0;
    std::uint32_t sliceCount = 0;
    std::uint32_t mipLevels = 0;
  };

  // Builds the arrays, heaps, ring, base upload and buffers and starts the worker; throws
  // std::runtime_error ("texture streaming: ...") when streaming cannot start.
  Streamer(ID3D12Device* device, ID3D12CommandQueue* queue, const StreamerOptions& options,
           std::uint64_t adapterMemoryBytes);
  // A streamer of `slots` slots with nothing to stream and no worker: every figure is 0 and there is
  // no cap.
  explicit Streamer(std::uint32_t slots = 1);
  ~Streamer();
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  ArrayView albedoArray() const;
  ArrayView surfaceArray() const;
  ArrayView secondSurfaceArray() const;

  // --- Per frame (drawing thread) ---
  // Applies finished loads (always the first, more within limit bytes) and uploads changed residency
  // words; true when a unit requested within the last 2 ticks gained levels.
  bool updateResidencyMap(ID3D12GraphicsCommandList* list, std::uint64_t limit);
  void recordFeedbackCopy(ID3D12GraphicsCommandList* list);
  // The policy step, called after the GPU completed the list of the last updateResidencyMap.
  void readFeedback(bool read);
  // One byte per slot, nonzero = unused; an empty list switches unused-layer release and compaction off.
  void setUnusedLayers(const std::vector<std::uint8_t>& flags);
  bool hasFinishedLoads();
  bool isIdle();
  bool pollSettled(double& milliseconds);
  // Waits at most 30 s for the worker to run out of work (or to wait for ring space only this thread
  // can free).
  void waitForLoads();
  StreamerStats stats();
  std::string logStats();

  // --- Accounting ---
  std::uint64_t fixedBytes() const;
  std::uint64_t heapBytes() const;
  std::uint64_t bufferBytes(bool defaultHeap) const;
  void memoryTotals(std::uint64_t& albedoBytes, std::uint64_t& surfaceBytes, std::uint32_t* albedoUnits = nullptr) const;
  void recentLayerStats(std::uint32_t& largestEdge, std::uint32_t& meanEdge) const;
  std::uint64_t unusedLayerBytes() const;

  // --- Policy ---
  std::uint64_t budgetTiles() const;
  std::uint32_t wantedLevel(const Unit& unit, std::uint32_t bias) const;
  std::uint64_t levelTileCount(const Unit& unit, std::uint32_t level) const;
  std::uint64_t wantedTiles(std::uint32_t bias) const;
  void fitBias();
  bool makeRoom(std::uint64_t need, std::int64_t requestingUnit);
  void dropFinestLevel(Unit& unit);
  void freeTiles(std::vector<TileRef>& tiles);
  std::uint64_t releaseUnusedLayers();

  // --- Worker and heap housekeeping ---
  void runWorker();
  std::uint64_t compactHeaps();
  void releaseEmptyHeaps();
  void executeCompactionList(const std::function<void(ID3D12GraphicsCommandList*)>& record);
  void waitForCompaction();
  struct CompactionMove {
    std::uint32_t unit = 0;
    std::uint32_t level = 0;
    std::uint32_t array = 0;
    std::uint64_t firstTile = 0;
    std::uint64_t tileCount = 0;
  };
  void recordCompactionCopies(ID3D12GraphicsCommandList* list, const std::vector<CompactionMove>& moves,
                              ID3D12Resource* scratch, bool save);

  // --- Set-up and mapping ---
  void createReservedArray(std::int32_t cacheArrayIndex, std::uint32_t requestedFormat, bool albedo,
                           const std::vector<std::uint32_t>& sliceList);
  bool ensureTileHeaps(std::uint64_t count, bool force, std::vector<TileRef>& tiles);
  void mapLevelTiles(std::uint32_t arrayIndex, std::uint32_t subresource, std::uint32_t firstTile,
                     const std::vector<TileRef>& tiles, bool unmap);
  void copyLevelData(const ReservedArray& array, std::uint32_t slice, std::uint32_t level, std::uint8_t* destination) const;
  void uploadBase();
  static void checkStep(HRESULT result, const char* step);

  // Helpers shared by the set-up, the policy and the worker.
  std::uint64_t copySize(const ReservedArray& array, std::uint32_t level) const;
  std::uint32_t standardLevels(const Unit& unit) const { return static_cast<std::uint32_t>(unit.levelTiles.size()); }
  // The arrays of a unit: the albedo array, or surface arrays A then B.
  struct UnitArrays {
    std::uint32_t index[2] = {0, 0};
    std::uint32_t count = 0;
    const std::uint32_t* begin() const { return index; }
    const std::uint32_t* end() const { return index + count; }
  };
  UnitArrays unitArrays(const Unit& unit) const;
  // The tiles of a unit's level that belong to one of its arrays (surface lists hold A's, then B's).
  std::vector<TileRef> arrayPart(const Unit& unit, const std::vector<TileRef>& list, std::uint32_t level,
                                 std::uint32_t arrayIndex) const;
  // The chunk of a slice and the subresource of a level of it inside that chunk.
  ID3D12Resource* chunkOf(const ReservedArray& array, std::uint32_t slice) const;
  std::uint32_t chunkSubresource(const ReservedArray& array, std::uint32_t slice, std::uint32_t level) const;
  void updateResidencyWord(const Unit& unit);
  double msSinceSetup() const;

  // --- Members ---
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  texture_bc::CacheFile cache;
  std::uint64_t adapterMemoryBytes = 0;
  std::uint32_t slotCount = 1;
  std::uint32_t mipCap = 0;

  std::vector<ReservedArray> arrays;  // albedo, then surface A, then surface B
  std::int32_t surfaceArrayA = -1;
  std::int32_t surfaceArrayB = -1;

  std::vector<Unit> units;  // albedo units in slice order, then surface units
  std::vector<std::int32_t> albedoUnitOfSlot;
  std::vector<std::int32_t> surfaceUnitOfSlot;

  std::vector<ComPtr<ID3D12Heap>> heaps;  // null: a released heap whose index may be reused
  std::vector<std::vector<std::uint32_t>> heapFreeTiles;

  std::uint64_t residentTiles = 0;
  std::uint64_t baseTiles = 0;
  std::uint64_t peakTiles = 0;
  std::uint64_t memoryCapBytes = kNoCap;  // written by the video-memory adaptation
  std::uint64_t releasedHeaps = 0;
  std::vector<std::uint32_t> emptyHeapCandidates;
  std::uint64_t pinnedLevelTiles = 0;  // tiles of the pinned units' levels (fixed after set-up)

  platform::File cacheFile;
  std::optional<platform::MappedView> cacheView;

  ComPtr<ID3D12Resource> uploadRing;
  std::uint8_t* ringMapped = nullptr;
  std::uint64_t ringBytes = 0;
  std::uint64_t ringHead = 0;      // end of the space given to jobs (worker)
  std::uint64_t ringTail = 0;      // up to where space is free again (readFeedback)
  std::uint64_t ringConsumed = 0;  // end of the last job applied (updateResidencyMap)

  ComPtr<ID3D12Resource> residencyMap;
  ComPtr<ID3D12Resource> residencyUpload;
  ComPtr<ID3D12Resource> feedbackMap;
  ComPtr<ID3D12Resource> feedbackReset;
  ComPtr<ID3D12Resource> feedbackReadback;
  std::vector<std::uint32_t> residencyWords;
  bool residencyDirty = false;

  // Set-up uploads (released when set-up ends).
  ComPtr<ID3D12CommandAllocator> setupAllocator;
  ComPtr<ID3D12GraphicsCommandList> setupList;
  ComPtr<ID3D12Fence> setupFence;
  HANDLE setupEvent = nullptr;
  std::uint64_t setupFenceValue = 0;
  std::uint64_t stagedBytes = 0;

  // Worker.
  std::mutex jobMutex;
  std::condition_variable workReady;
  std::condition_variable progress;
  std::deque<std::shared_ptr<Job>> queued;
  std::deque<std::shared_ptr<Job>> finished;
  std::int32_t inFlight = 0;
  bool stopping = false;
  bool workerWaitsForRing = false;
  std::uint64_t tailAtWait = 0;
  std::thread worker;
  std::vector<std::shared_ptr<Job>> jobSlots;  // per unit

  // Frame state and policy inputs (written by the renderer before every frame).
  std::uint64_t tick = 1;
  std::uint64_t windowStart = 1;
  std::uint32_t improvedLevels = 0;
  std::uint32_t jobsQueued = 0;
  std::uint64_t requestedThisFrame = 0;
  std::uint32_t detailBoost = 0;
  bool unlimited = false;
  std::uint32_t maxEdge = 0;
  bool highQuality = false;
  std::uint32_t maxBias = 0;

  // Unused-layer release.
  std::vector<double> unusedSince;  // per slot while on: ms since set-up when it became unused, -1 used
  double unusedDelayMs = 10000.0;
  std::uint64_t releaseCapBytes = 64ull << 20;
  std::uint64_t releasedBytes = 0;
  double releaseMaxMs = 0.0;

  // Compaction.
  ComPtr<ID3D12CommandAllocator> compactAllocator;
  ComPtr<ID3D12GraphicsCommandList> compactList;
  ComPtr<ID3D12Fence> compactFence;
  HANDLE compactEvent = nullptr;
  std::uint64_t compactFenceValue = 0;
  std::uint64_t compactedHeaps = 0;
  std::uint64_t compactSkips = 0;
  double compactMaxMs = 0.0;

  // Statistics.
  StreamerStats counters;
  std::atomic<std::int64_t> loadNs{0};
  std::atomic<std::int64_t> starvedNs{0};
  std::atomic<std::int64_t> waitNs{0};
  std::chrono::steady_clock::time_point setupStart{};
  bool settled = false;

 private:
  void buildArraysAndUnits(const StreamerOptions& options);
  void mapCache();
  void createRingAndSetupList();
  void uploadTailsAndPinned();
  void createMapBuffers();
  void queueLoads();
  std::uint64_t compactFrom(std::uint32_t source);
};

}  // namespace texture_streaming
