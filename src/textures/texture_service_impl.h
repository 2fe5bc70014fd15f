#pragma once

// The state of the texture service shared by its registration side, its decode workers, its loader
// and the drawing thread's GPU side and scheduler.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/d3d12/com.h"
#include "textures/texture_service.h"
#include "textures/tile_heaps.h"

namespace texsvc {

struct DecodeRequest {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  BitmapIdentity identity;
  std::filesystem::path sourcePath;
  std::filesystem::path sourceFolder;
};

using texture_tiles::kTileBytes;
using texture_tiles::kTilesPerHeap;
using texture_tiles::TileRef;
inline constexpr std::uint8_t kNoLevel = 255;

// One reserved 2-D texture of a slot: its standard levels backed by tiles on demand, the levels from
// `standardLevels` on (the tail) loaded whole. The last owner releases it; its tiles are given back
// before that (the deferred release).
struct GpuTex {
  ComPtr<ID3D12Resource> resource;
  std::uint8_t format = 0;
  std::uint32_t width = 0, height = 0, mipCount = 0;
  std::uint32_t standardLevels = 0;
  std::uint32_t tailTiles = 0;
  bool packedMips = false;
  std::uint32_t tailWidthInTiles = 1;  // of the last level, when there are no packed mips
  std::vector<std::uint32_t> tilesPerLevel, widthInTiles;  // per standard level
  std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints;
  std::vector<UINT> rowCounts;
  std::vector<UINT64> rowBytes;
  std::vector<std::vector<TileRef>> levelTiles;  // per standard level; empty when not resident
  std::vector<TileRef> tailTileRefs;
  std::uint32_t finestResident = 0;
  bool complete = false;
  std::shared_ptr<const MipSet> mips;

  // A level's size in the upload ring: row pitch x rows, rounded up to 512.
  std::uint64_t stagedBytes(std::uint32_t level) const;
};

// One load of levels of one texture.
struct Job {
  std::uint32_t slot = 0;
  std::shared_ptr<GpuTex> texture;
  std::uint32_t firstLevel = 0, lastLevel = 0;
  bool tail = false;
  std::vector<std::vector<TileRef>> levelTiles;  // per level of the range; empty for a tail
  std::vector<std::pair<std::uint32_t, std::uint64_t>> staged;  // (level, ring offset)
  std::uint64_t ringStart = 0, ringEnd = 0, stagedBytes = 0;
  bool cancelled = false;
};

struct ScheduleParams {
  std::uint32_t highQuality = 0;
  std::uint32_t maxTextureEdge = 0;
  std::uint32_t resolutionCap = 0;
  std::uint32_t unlimited = 0;
  std::uint64_t budgetTiles = 0;
  std::uint64_t tick = 0;
};

struct SlotSchedule {
  std::uint32_t largestEdge = 0;
  std::uint8_t standardLevels = 0;
  std::vector<std::uint32_t> tilesPerLevel;
  std::uint8_t finestResident = 0;
  std::uint8_t issuedLevel = kNoLevel;
  std::uint8_t requestedNow = kNoLevel;
  std::uint8_t requestedBefore = kNoLevel;
  std::uint64_t lastUse = 0;
  std::uint8_t valid = 0;
  std::uint8_t fullResolution = 0;
  std::uint8_t bias = 0;
};

// The GPU textures of a slot (drawing thread only).
struct SlotTextures {
  std::shared_ptr<GpuTex> current;
  std::shared_ptr<GpuTex> incoming;
};

// Content kept over a scene change for a bitmap the next scene may register again.
struct Retained {
  std::shared_ptr<GpuTex> texture;  // a complete texture, else none
  std::shared_ptr<const MipSet> mips;
  bool meanKnown = false;
  std::array<float, 4> meanColour{0.0f, 0.0f, 0.0f, 1.0f};
  std::uint8_t fullResolution = 0;
};

struct Service::Impl {
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  ServiceOptions options;

  mutable std::mutex mutex;  // everything below but the counters
  std::vector<BitmapSlot> slots;  // slot i at index i; 0 unused
  std::multimap<std::array<std::uint8_t, 32>, std::uint32_t> keyIndex;
  std::atomic<std::uint32_t> slotCounter{1};
  std::vector<Issue> issues;
  std::deque<DecodeRequest> decodeQueue;
  std::uint32_t running = 0;
  bool stop = false;
  mutable std::condition_variable work;
  mutable std::condition_variable done;
  std::vector<std::uint32_t> readyList;
  bool adopted = false;
  bool sceneChangeOpen = false;
  std::map<std::string, Retained> takeOverMap;
  std::vector<std::pair<std::uint32_t, Retained>> takeOverList;
  std::vector<std::thread> workers;

  std::atomic<std::uint64_t> cacheHits{0}, misses{0}, decodes{0}, encodes{0}, cacheWrites{0};
  std::atomic<std::uint64_t> decodeNanoseconds{0}, encodeNanoseconds{0};

  // The loader (its own mutex; never held together with the main one).
  mutable std::mutex loaderMutex;
  std::deque<std::shared_ptr<Job>> loaderQueue;
  std::deque<std::shared_ptr<Job>> finishedJobs;
  std::uint32_t loaderBusy = 0;
  bool loaderStop = false;
  bool loaderWaiting = false;
  std::uint64_t waitFreeUpTo = 0;
  std::uint64_t ringHead = 0, ringFreeUpTo = 0, ringConsumed = 0;
  std::condition_variable loaderWork;
  std::condition_variable ringSignal;
  std::thread loader;

  // GPU objects.
  ComPtr<ID3D12Resource> residencyBuffer, residencyUpload, meanBuffer, meanUpload;
  ComPtr<ID3D12Resource> feedbackBuffer, feedbackReset, feedbackReadback, ring;
  std::uint8_t* ringData = nullptr;
  std::uint64_t ringBytes = 0;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  std::uint64_t fenceValue = 0;
  HANDLE event = nullptr;

  // Drawing thread: tables, heaps, textures, scheduler.
  std::vector<std::uint32_t> residencyWords;
  std::vector<std::array<float, 4>> meanColours;
  bool residencyDirty = false, meanDirty = false;
  D3D12_RESOURCE_STATES residencyState = D3D12_RESOURCE_STATE_COPY_DEST;
  D3D12_RESOURCE_STATES meanState = D3D12_RESOURCE_STATE_COPY_DEST;
  D3D12_RESOURCE_STATES feedbackState = D3D12_RESOURCE_STATE_COPY_DEST;
  bool feedbackFirstUse = true;
  bool readbackPending = false;
  std::vector<ComPtr<ID3D12Heap>> heaps;
  std::vector<std::vector<std::uint32_t>> heapFreeTiles;
  std::vector<std::uint32_t> emptyHeaps;  // entirely free at the last pass
  std::uint64_t tilesHandedOut = 0, tailTileCount = 0;
  std::vector<std::pair<std::shared_ptr<GpuTex>, std::uint64_t>> deferred;
  std::uint64_t tick = 0, windowStart = 0;
  std::vector<SlotTextures> textures;
  std::vector<SlotSchedule> schedules;
  // One past the highest slot whose schedule was ever made valid: the schedules from it on are all as
  // made (not valid, no bias), so the scheduler's passes stop there.
  std::uint32_t scheduleEnd = 1;
  ScheduleParams params;
  std::uint64_t budgetBytes = 0, memoryCapBytes = ~std::uint64_t{0};
  std::uint32_t resolutionCap = 0, highQuality = 0, unlimited = 0;
  std::uint32_t issuedLoads = 0, largestBias = 0, largestStep = 0;
  std::uint64_t loadsDone = 0, evictions = 0, tailLoads = 0, takeovers = 0;
  D3D12_CPU_DESCRIPTOR_HANDLE descriptorBase{};
  std::uint32_t descriptorIncrement = 0;

  // With the mutex held.
  void recordIssue(std::uint32_t handle, const std::filesystem::path& path, const std::string& reason);
  bool takeOver(std::uint32_t slot);
  void queueDecode(std::uint32_t slot);
  void makeReady(std::uint32_t slot, std::shared_ptr<const MipSet> mips);

  // The decode workers.
  void runDecodeWorker();
  std::shared_ptr<const MipSet> decodeJob(const DecodeRequest& request, std::string& reason);

  // The loader.
  void runLoader();
  void stopLoader();
  void pushJob(std::shared_ptr<Job> job);

  // The GPU side (drawing thread).
  void createGpuObjects();
  std::shared_ptr<GpuTex> createGpuTex(std::shared_ptr<const MipSet> mips);
  bool allocateTiles(std::uint64_t n, std::vector<TileRef>& out, bool force);
  void giveBack(std::vector<TileRef>& tiles);
  void releaseEmptyHeaps();
  void retire(std::shared_ptr<GpuTex> texture);
  void retireDeferred();
  void loadTails();
  std::uint64_t recordUploads(ID3D12GraphicsCommandList* list, std::uint64_t limit);
  void recordTableUploads(ID3D12GraphicsCommandList* list);
  void writeSlotDescriptor(std::uint32_t slot);
  void setResidency(std::uint32_t slot, std::uint32_t word);
  std::uint32_t residencyWordOf(std::uint32_t slot, const GpuTex& texture);
  void rebuildSchedule(std::uint32_t slot, const GpuTex& texture, std::uint8_t fullResolution);

  // The scheduler (drawing thread).
  std::uint64_t effectiveBudgetTiles() const;
  std::uint8_t wantedLevel(const SlotSchedule& record, std::uint32_t bias) const;
  std::uint64_t wantedTiles(bool withBias) const;
  std::uint32_t scheduledSlots() const;  // the schedules the passes look at: those below scheduleEnd
  void fitBias();
  void schedule();
  bool evictUnused(std::uint64_t n, std::uint32_t excluded);
  void dropFinestLevel(std::uint32_t slot);
  bool fits(std::uint64_t n) const { return tilesHandedOut + n <= params.budgetTiles; }
};

// A failed Direct3D step of the texture service: "texture service: " and the step's word.
[[noreturn]] void serviceFailure(const char* word);

}  // namespace texsvc
