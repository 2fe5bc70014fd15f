#pragma once

// The texture service: the bitmaps of the loaded scene in 16384 slots, each identified by its content
// key; the slot number is the handle that the material records and the kernels use (0 = none).
// This build keeps the slot table and the registration rules (same bitmap, same handle; a format that
// does not fit the use is refused) but loads no texels, and the scene build does not start it
// (serviceEnabled is false).

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/d3d12/d3d12.h"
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
  std::uint32_t priority = 0;
};

struct ServiceOptions {
  std::filesystem::path cacheFolder;
  std::vector<std::filesystem::path> extraFolders;
  std::uint32_t writeCache = 0;
  std::uint32_t workerCount = 0;
  std::uint64_t adapterMemoryBytes = 0;
  std::uint64_t budgetBytes = 0;
  std::uint64_t uploadRingBytes = 0;
  std::uint64_t uploadBytesPerFrame = 0;
  std::uint32_t maxTextureEdge = 0;
  std::uint8_t decodeSources = 0;
};

// Same key, transfer, use, format, maxEdge and channel, and the same gamma when transfer is 1.
bool sameBitmap(const BitmapRegistration& a, const BitmapRegistration& b);

class Service {
 public:
  Service(ID3D12Device* device, ID3D12CommandQueue* queue, const ServiceOptions& options);

  // The slot handle (1 .. 16383): the handle of an equal registration, else the next free slot; 0
  // when the format does not fit the use or no slot is free.
  std::uint32_t registerBitmap(const BitmapRegistration& registration);
  // Registers the bitmaps of a reflection-bitmaps.bin first; refused (an issue) once other bitmaps
  // are registered.
  void adoptRfb1(const std::filesystem::path& path);
  void writeDescriptors(D3D12_CPU_DESCRIPTOR_HANDLE textures, D3D12_CPU_DESCRIPTOR_HANDLE residency,
                        D3D12_CPU_DESCRIPTOR_HANDLE feedback, D3D12_CPU_DESCRIPTOR_HANDLE meanColour);
  // Ends the registrations of the current scene; the next ones start a new scene at handle 1.
  void finishRegistrations();
  void drainPending() {}
  std::uint32_t pendingUploads() const { return 0; }
  // "TEXSVC bitmaps=" and the number of slots in use.
  std::string logStats() const;
  // The reasons of refused registrations and adoptions, in order.
  std::vector<std::string> issues() const;
  // Resident tile bytes by texture kind 0 to 5, two packed-tail totals and the bytes of uploads in
  // flight (this build holds no texels: all 0).
  void memoryItems(std::array<std::uint64_t, 9>& items) const { items.fill(0); }
  struct Stats {
    std::uint64_t heapBytes = 0;  // tile heaps
  };
  Stats stats() const { return {}; }

 private:
  struct Slot {
    BitmapRegistration registration;
    std::uint32_t count = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;  // slot i at index i - 1
  std::vector<std::string> issues_;
};

// True when the load options turn the texture service on; this build has no service to start.
bool serviceEnabled();

}  // namespace texsvc
