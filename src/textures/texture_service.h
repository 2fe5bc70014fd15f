#pragma once

// The texture service (texture slots with residency scheduled within a budget). Not built in this
// version: the service is never enabled, and a service answers as a disabled one.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

struct ID3D12Device;
struct ID3D12CommandQueue;

namespace texsvc {

// True when the current load options turn the service on (never in this version).
bool serviceEnabled();

// One bitmap as the material tables register it.
struct BitmapDescription {
  std::array<std::uint8_t, 32> contentKey{};
  std::uint32_t mode = 0;
  float scale = 1.0f;
  std::uint32_t format = 0;
  std::uint32_t use = 0;
  std::uint16_t field = 0;
  std::uint8_t fourthByte = 0;
  std::filesystem::path source;
  std::uint32_t word = 0;
};

struct ServiceOptions {
  std::filesystem::path cacheFolder;
  std::uint64_t dedicatedVideoMemory = 0;
};

class Service {
 public:
  Service(ID3D12Device* device, ID3D12CommandQueue* queue, const ServiceOptions& options);
  // The slot handle (1..16383), or 0 after recording a failure: a disabled service has no slot.
  std::uint32_t registerBitmap(const BitmapDescription& description);
  // Registers the bitmaps of a reflection-bitmaps file; false: a disabled service takes none.
  bool adoptRfb1(const std::filesystem::path& path);
  // Registrations that failed so far.
  std::uint32_t failedRegistrations() const { return failures_; }
  // The pending-load value of the last update.
  std::uint32_t pendingUploads() const { return 0; }

 private:
  std::uint32_t failures_ = 0;
};

}  // namespace texsvc
