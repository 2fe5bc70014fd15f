#pragma once

// The state of the texture service shared by its registration side and its decode workers.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "textures/texture_service.h"

namespace texsvc {

struct DecodeRequest {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  BitmapIdentity identity;
  std::filesystem::path sourcePath;
};

// Content kept over a scene change for a bitmap the next scene may register again.
struct Retained {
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
  std::vector<std::thread> workers;

  std::atomic<std::uint64_t> cacheHits{0}, misses{0}, decodes{0}, encodes{0}, cacheWrites{0};
  std::atomic<std::uint64_t> decodeNanoseconds{0}, encodeNanoseconds{0};

  // With the mutex held.
  void recordIssue(std::uint32_t handle, const std::filesystem::path& path, const std::string& reason);
  bool takeOver(std::uint32_t slot);
  void queueDecode(std::uint32_t slot);
  void makeReady(std::uint32_t slot, std::shared_ptr<const MipSet> mips);

  // The decode workers.
  void runDecodeWorker();
  std::shared_ptr<const MipSet> decodeJob(const DecodeRequest& request, std::string& reason);
};

}  // namespace texsvc
