#pragma once

// The texture service: the bitmaps of the loaded scene in 16384 slots, each identified by its content
// key; the slot number is the handle that the material records and the kernels use (0 = none).
// Registered bitmaps are decoded by background workers, from a cache file when there is one, else
// from their source image, which is then encoded and cached; the prebuilt reflection bitmaps of a
// scene are adopted straight from their mapped file. A second scene on the same service takes over
// the decoded content of bitmaps it registers again.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "textures/source_image.h"
#include "textures/texture_formats.h"

namespace texsvc {

inline constexpr std::uint32_t kMaxBitmaps = 16384;

struct BitmapRegistration {
  std::array<std::uint8_t, 32> key{};
  std::uint8_t transfer = 0;  // 0 linear, 1 power law with gamma, 2 sRGB
  float gamma = 1.0f;
  std::uint8_t use = 0;
  std::uint8_t format = 1;
  std::uint16_t maxEdge = 0;
  std::uint8_t channel = 0;
  std::filesystem::path sourcePath;
  // The scene folder: the source is read only when it lies in it once its links are resolved.
  std::filesystem::path sourceFolder;
  std::uint32_t priority = 0;  // the highest is decoded first
};

BitmapIdentity identityOf(const BitmapRegistration& registration);
// Same key, transfer, use, format, maxEdge and channel, and the same gamma when transfer is 1.
bool sameBitmap(const BitmapRegistration& a, const BitmapRegistration& b);

// Replaces the built-in source decoder: (source path, file bytes, image, reason) -> decoded.
using SourceDecoder =
    std::function<bool(const std::filesystem::path&, std::string_view, SourceImage&, std::string&)>;

struct ServiceOptions {
  std::filesystem::path cacheFolder;                // writable texture cache; empty for none
  std::vector<std::filesystem::path> extraFolders;  // read-only cache folders, searched first
  std::uint32_t writeCache = 0;
  std::uint32_t workerCount = 0;  // 0: automatic
  std::uint64_t adapterMemoryBytes = 0;
  std::uint64_t budgetBytes = 0;
  std::uint64_t uploadRingBytes = 0;
  std::uint64_t uploadBytesPerFrame = 0;
  std::uint32_t maxTextureEdge = 0;
  SourceDecoder decoder;
  std::uint8_t decodeSources = 0;
};

namespace slot_state {
inline constexpr std::uint8_t free = 0, pending = 1, ready = 2, failed = 3;
}

struct BitmapSlot {
  std::uint8_t inUse = 0;
  BitmapIdentity identity;
  std::filesystem::path sourcePath;  // the RFB1 file for adopted bitmaps
  std::filesystem::path sourceFolder;
  std::uint32_t priority = 0;
  std::int32_t registrationCount = 0;
  std::int32_t generation = 0;  // times queued for decoding
  std::uint8_t state = slot_state::free;
  std::shared_ptr<const MipSet> mips;
  std::uint8_t adopted = 0;
  std::array<float, 4> meanColour{0.0f, 0.0f, 0.0f, 1.0f};
  bool meanKnown = false;
  std::uint8_t fullResolution = 0;  // albedo-alpha with translucent pixels
};

// A refused registration or adoption (handle 0) or a failed decode.
struct Issue {
  std::uint32_t handle = 0;
  std::filesystem::path path;
  std::string reason;
};

// A snapshot of the service's counters (stats).
struct ServiceStats {
  std::uint32_t bitmaps = 0;  // slots in use
  std::uint32_t live = 0;     // slots whose texture is complete and bound
  std::uint32_t failed = 0;
  std::uint32_t pending = 0;
  std::uint64_t residentBytes = 0;         // tiles handed out
  std::uint64_t heapBytes = 0;             // tile heaps
  std::uint64_t effectiveBudgetBytes = 0;
  std::uint64_t requestedBytes = 0;        // wanted levels without bias, and the tails
  std::uint64_t loads = 0, evictions = 0, cacheHits = 0, misses = 0, decodes = 0, encodes = 0, writes = 0;
  std::uint32_t bias = 0;
  double decodeMs = 0.0, encodeMs = 0.0;
  std::uint64_t tailLoads = 0, takeovers = 0;
};

// What the residency word of a slot says.
struct SlotResidency {
  std::uint32_t finestLevel = 15;  // 15: none resident
  std::uint32_t mipCount = 0;
  bool meanKnown = false;
};

// Every possible number of decode workers: the given count, else 1 with at most 4 hardware threads,
// else the hardware threads minus 4, at most 16.
std::uint32_t decodeWorkerCount(std::uint32_t requested, std::uint32_t hardwareThreads);

class Service {
 public:
  Service(ID3D12Device* device, ID3D12CommandQueue* queue, const ServiceOptions& options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The slot handle (1 .. 16383): the handle of an equal registration, else the next free slot; 0
  // (with an issue) when the format does not fit the use or no slot is free.
  std::uint32_t registerBitmap(const BitmapRegistration& registration);
  // Takes the bitmaps of a reflection-bitmaps.bin as the scene's first slots; refused (an issue) once
  // other bitmaps are registered.
  void adoptRfb1(const std::filesystem::path& path);
  // Bracket the registrations of the next scene: slots are freed and handed out from 1 again, and a
  // bitmap registered again gets its decoded content back without decoding.
  void beginSceneChange();
  void endSceneChange();
  void writeDescriptors(D3D12_CPU_DESCRIPTOR_HANDLE textures, D3D12_CPU_DESCRIPTOR_HANDLE residency,
                        D3D12_CPU_DESCRIPTOR_HANDLE feedback, D3D12_CPU_DESCRIPTOR_HANDLE meanColour);

  // The statistics line, "TEXSVC bitmaps=" ...
  std::string logStats() const;
  std::vector<Issue> issues() const;
  // A copy of slot `handle` (1 .. 16383).
  BitmapSlot slot(std::uint32_t handle) const;
  // Slots whose mip set is ready for upload, in the order they became ready.
  std::vector<std::uint32_t> readySlots() const;
  // Waits until no decode is queued or running.
  void waitForDecodes() const;

  // Once per frame after the frame's GPU work: ring space and retired textures come back, the kernels'
  // feedback becomes requested levels and the scheduler runs; the tick advances.
  void readFeedback();
  // Once per frame before the trace: tail loads, finished loads (within the per-frame byte limit) and
  // the table uploads, recorded into the list; tile mappings go straight to the queue.
  void update(ID3D12GraphicsCommandList* list);
  // After the kernels that write feedback: the feedback copied out for the next readFeedback, and reset.
  void recordFeedbackReadback(ID3D12GraphicsCommandList* list);
  // Brings every pending load onto the GPU with the service's own list and waits: true when nothing is
  // left pending, false on time-out or when 1000 rounds did not settle.
  bool submitAndWait(std::uint32_t timeoutMs);
  // The largest number of levels one recently used slot became finer by in the last update.
  std::uint32_t improvedLevels() const;
  SlotResidency residencyOf(std::uint32_t slot) const;
  // Bytes: 0 to 5 the tiles of the slots' textures by use code, 6 the owned level bytes of their mip
  // sets, 7 the mapped files of the others, 8 the tiles reserved by queued loads.
  void memoryItems(std::array<std::uint64_t, 9>& items) const;

  // The next scheduling run's frame parameters.
  void setBudget(std::uint64_t bytes);
  void setMemoryCap(std::uint64_t bytes);  // all ones: none
  void setUnlimitedUploads(bool unlimited);
  void setHighQuality(bool highQuality);
  void setResolutionCap(std::uint32_t edge);  // 0: none
  std::uint64_t effectiveBudgetTiles() const;
  // Loads issued by the last scheduling run.
  std::uint32_t outstandingRequests() const;
  // Nothing queued, decoding, ready, loading or finished and not yet recorded.
  bool isIdle() const;
  ServiceStats stats() const;

  struct Impl;
  // The inner state (texture_service_impl.h), for tests that drive one part alone.
  Impl& internals() { return *impl_; }

 private:
  void stop();
  std::unique_ptr<Impl> impl_;
};

// True when the asset load options turn the texture service on.
bool serviceEnabled();

}  // namespace texsvc
