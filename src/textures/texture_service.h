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

  // "TEXSVC bitmaps=" and the number of slots handed out in this scene.
  std::string logStats() const;
  std::vector<Issue> issues() const;
  // A copy of slot `handle` (1 .. 16383).
  BitmapSlot slot(std::uint32_t handle) const;
  // Slots whose mip set is ready for upload, in the order they became ready.
  std::vector<std::uint32_t> readySlots() const;
  // Waits until no decode is queued or running.
  void waitForDecodes() const;

  // Resident tile bytes by texture kind 0 to 5, two packed-tail totals and the bytes of uploads in
  // flight (no GPU textures are made yet: all 0).
  void memoryItems(std::array<std::uint64_t, 9>& items) const { items.fill(0); }
  struct Stats {
    std::uint64_t heapBytes = 0;  // tile heaps
    std::uint64_t cacheHits = 0, misses = 0, decodes = 0, encodes = 0, cacheWrites = 0;
    std::uint64_t decodeNanoseconds = 0, encodeNanoseconds = 0;
  };
  Stats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when the asset load options turn the texture service on.
bool serviceEnabled();

}  // namespace texsvc
