// The pipeline cache file. The library's own bytes are the file; whether they still fit the driver is
// the driver's call: a refused file starts an empty library, and the next save replaces it.

#include "gpu/pipeline_cache.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include "gpu/pipeline_registry.h"
#include "package/data_locations.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace gpu {

namespace fs = std::filesystem;

namespace {
namespace pipeline_cache_local {

// The process's one cache state, never destroyed (workers may store while the process ends).
struct PipelineCacheState {
  // Guards the fields below. Where both mutexes are needed, storeMutex is taken first; the
  // opposite order could deadlock with closeCache or storeCompiled.
  std::mutex stateMutex;
  // Keeps storing into the library and serializing it apart, and is held for longer than
  // stateMutex so that cacheFor need not wait for a store.
  std::mutex storeMutex;
  ComPtr<ID3D12PipelineLibrary> library;
  ID3D12Device* device = nullptr;  // compared by address only
  // The library reads from this memory without copying it, so the bytes must stay unchanged for as
  // long as the library made from them lives.
  std::vector<unsigned char> fileBytes;
  fs::path cachePath;
  // Hash of the root signature bytes; it goes into each entry name.
  std::uint64_t salt = 0;
  bool dirty = false;
  // Number of the latest serialization, which lets saveCache tell an older snapshot from a newer
  // one.
  std::uint64_t generation = 0;
};

PipelineCacheState& cacheState() {
  static auto* state = new PipelineCacheState;
  return *state;
}

std::mutex& cacheFileMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::uint64_t lastSavedGeneration = 0;  // guarded by cacheFileMutex

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The whole file, or nothing when it cannot be read.
std::optional<std::vector<unsigned char>> readWhole(const fs::path& path, std::uint64_t size) {
  try {
    const platform::File file = platform::File::open(path, platform::File::Mode::read);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    file.readExactAt(0, bytes.data(), bytes.size());
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pipeline_cache_local
}  // namespace

fs::path pipelineCachePath() { return k3pkg::resolveCacheFolder().path / "ShaderCache" / "pipelines-v1.bin"; }

// "0" gives an empty path, which turns the cache off. A value of at least two UTF-16 units is
// taken as the file path; any other single character, like an unset variable, gives the default
// path.
fs::path pipelineCacheOverride() {
  const std::string value = platform::environmentString("HALVANE_PIPELINE_CACHE", 32767);
  if (value == "0") return {};
  if (platform::utf16Length(value) >= 2) return fs::path(value);
  return pipelineCachePath();
}

// One xor and one multiply per byte, as in FNV-1a. The results are part of the entry names in the
// saved file, so a change to either constant makes every stored pipeline unfindable.
std::uint64_t pipelineCacheHash(std::string_view bytes) {
  std::uint64_t hash = 0x14650FB0739D0383ull;
  for (const char c : bytes) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and flip the upper bits of the hash too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// The name uses the file name without its folder, so a moved installation still finds its entries.
// Changed kernel bytes or another root signature give a different name, so an outdated pipeline is
// not looked up.
std::u16string pipelineCacheKey(const fs::path& kernelPath, std::string_view kernelBytes, std::uint64_t salt) {
  const std::string name = kernelPath.filename().string() + "#" + platform::formatHex(pipelineCacheHash(kernelBytes), 16) +
                           platform::formatHex(salt, 16);
  return platform::utf8ToUtf16(name);
}

void PipelineRegistry::openCache(ID3D12Device* device, const std::vector<unsigned char>& rootSignatureBytes) {
  pipeline_cache_local::PipelineCacheState& s = pipeline_cache_local::cacheState();
  std::lock_guard lock(s.stateMutex);
  // A repeated call for the same device keeps the library and the counters. This also holds when
  // the cache was turned off on the first call.
  if (s.device == device) return;
  // The library goes before its bytes, because it may still read from them.
  s.library = nullptr;
  s.fileBytes.clear();
  s.device = device;
  cacheHits_ = 0;
  cacheStores_ = 0;

  s.cachePath = pipelineCacheOverride();
  s.salt = pipelineCacheHash(std::string_view(reinterpret_cast<const char*>(rootSignatureBytes.data()),
                                              rootSignatureBytes.size()));
  // With no path the library stays null, and cacheFor then hands out no access.
  if (s.cachePath.empty()) return;
  ComPtr<ID3D12Device1> device1;
  // Pipeline libraries need ID3D12Device1; without it the cache stays off for this device.
  if (device->QueryInterface(IID_PPV_ARGS(device1.GetAddressOf())) < 0) {
    s.cachePath.clear();
    return;
  }

  std::error_code error;
  const std::uintmax_t size = fs::file_size(s.cachePath, error);
  // A file at or over the limit is not read and an empty library takes its place. A missing file
  // sets error, skips both branches and ends at the empty library as well, without a log line.
  if (!error && size >= kPipelineCacheFileLimit) {
    platform::writeLogLine("PIPELINE CACHE over 1 GB: started again");
  } else if (!error && size > 0) {
    if (auto bytes = pipeline_cache_local::readWhole(s.cachePath, size)) s.fileBytes = std::move(*bytes);
  }
  if (!s.fileBytes.empty()) {
    ComPtr<ID3D12PipelineLibrary> library;
    const HRESULT hr = device1->CreatePipelineLibrary(s.fileBytes.data(), s.fileBytes.size(),
                                                      IID_PPV_ARGS(library.GetAddressOf()));
    if (hr >= 0) {
      s.library = library;
      platform::writeLogLine("PIPELINE CACHE opened " + platform::logSafe(s.cachePath.string()) + " (" +
                             platform::formatUInt(size / 1048576) + " MB)");
      return;
    }
    platform::writeLogLine("PIPELINE CACHE " + platform::logSafe(s.cachePath.filename().string()) + " not usable (0x" +
                           platform::formatHex(static_cast<std::uint32_t>(hr)) +
                           ", driver or GPU changed): started again");
  }
  s.fileBytes.clear();
  s.library = nullptr;
  ComPtr<ID3D12PipelineLibrary> empty;
  // An empty library accepts new pipelines, so the cache fills again from here. If even this
  // fails, the cleared path and null library leave the cache off.
  if (device1->CreatePipelineLibrary(nullptr, 0, IID_PPV_ARGS(empty.GetAddressOf())) >= 0) {
    s.library = empty;
  } else {
    s.cachePath.clear();
  }
}

void PipelineRegistry::closeCache() {
  pipeline_cache_local::PipelineCacheState& s = pipeline_cache_local::cacheState();
  std::lock_guard store(s.storeMutex);
  std::lock_guard lock(s.stateMutex);
  if (s.library && s.dirty) {
    ComPtr<ID3D12Device> device;
    // The device is asked from the library because the stored pointer serves only for comparison.
    // After a device removal the library is dropped without being saved.
    if (s.library->GetDevice(IID_PPV_ARGS(device.GetAddressOf())) >= 0 && device->GetDeviceRemovedReason() == S_OK) {
      saveCache(serializeCache(s.library.Get(), s.cachePath));
    }
  }
  s.library = nullptr;
  s.fileBytes.clear();
  s.device = nullptr;
  s.dirty = false;
  cacheStores_ = 0;
  cacheHits_ = 0;
}

PipelineRegistry::CacheAccess PipelineRegistry::cacheFor(ID3D12Device* device, ID3D12RootSignature* rootSignature,
                                                         const fs::path& path, const std::string& bytes) {
  if (!serves(device, rootSignature)) return {};
  pipeline_cache_local::PipelineCacheState& s = pipeline_cache_local::cacheState();
  CacheAccess access;
  std::uint64_t salt = 0;
  {
    // The lock covers only the copying. The counted pointer keeps the library object alive for the
    // caller, and the hash over the kernel bytes runs after the lock is released.
    std::lock_guard lock(s.stateMutex);
    if (!s.library || s.device != device) return {};
    access.library = s.library;
    access.device = device;
    access.cachePath = s.cachePath;
    salt = s.salt;
  }
  access.entryName = pipelineCacheKey(path, bytes, salt);
  return access;
}

void PipelineRegistry::countCacheHit() { cacheHits_.fetch_add(1); }

void PipelineRegistry::storeCompiled(const CacheAccess& cache, ID3D12PipelineState* pipeline) {
  pipeline_cache_local::PipelineCacheState& s = pipeline_cache_local::cacheState();
  PipelineCacheSnapshot snapshot;
  {
    std::lock_guard store(s.storeMutex);
    {
      std::lock_guard lock(s.stateMutex);
      // The cache may have been closed or opened for another device while this pipeline was
      // compiling; its library is then no longer the current one and nothing is stored.
      if (s.library.Get() != cache.library.Get() || s.device != cache.device) return;
    }
    if (cache.library->StorePipeline(cache.entryName.c_str(), pipeline) >= 0) {
      cacheStores_.fetch_add(1);
      std::lock_guard lock(s.stateMutex);
      s.dirty = true;
    }
    // The queue is read after this store, under the store lock: a count read before it could be stale, and
    // a later job's snapshot, taken first, would then leave this pipeline out of the file.
    std::size_t waiting = 0;
    {
      std::lock_guard lock(mutex_);
      waiting = queue_.size();
    }
    bool takeSnapshot = false;
    {
      std::lock_guard lock(s.stateMutex);
      // Saving waits until no job is queued, so a batch is not written out after each of its
      // pipelines. Jobs still compiling on other workers are not counted, but each makes this same
      // check after its own store.
      takeSnapshot = s.dirty && waiting == 0;
    }
    if (takeSnapshot) {
      snapshot = serializeCache(cache.library.Get(), cache.cachePath);
      std::lock_guard lock(s.stateMutex);
      // storeMutex is still held, so no other store can fall between the serialization and this
      // reset and lose its mark.
      s.dirty = false;
    }
  }
  // The disk write runs with both locks released, so other workers can store meanwhile. Without a
  // snapshot the call returns at once.
  saveCache(snapshot);
}

// The caller must hold storeMutex, which protects the library's contents and the generation. On
// failure the snapshot has no bytes, which saveCache takes as nothing to write.
PipelineCacheSnapshot PipelineRegistry::serializeCache(ID3D12PipelineLibrary* library, const fs::path& cachePath) {
  PipelineCacheSnapshot snapshot;
  if (!library || cachePath.empty()) return snapshot;
  const auto start = std::chrono::steady_clock::now();
  try {
    const SIZE_T size = library->GetSerializedSize();
    if (size == 0) return snapshot;
    snapshot.bytes.resize(size);
    if (library->Serialize(snapshot.bytes.data(), size) < 0) {
      snapshot.bytes.clear();
      return snapshot;
    }
  } catch (const std::exception&) {  // out of memory for the buffer
    snapshot.bytes.clear();
    return snapshot;
  }
  snapshot.cachePath = cachePath;
  {
    pipeline_cache_local::PipelineCacheState& s = pipeline_cache_local::cacheState();
    // Callers may already hold the state mutex (closing); the generation is only touched under the store mutex.
    snapshot.generation = ++s.generation;
  }
  snapshot.milliseconds = pipeline_cache_local::millisecondsSince(start);
  return snapshot;
}

void PipelineRegistry::saveCache(const PipelineCacheSnapshot& snapshot) {
  if (snapshot.bytes.empty() || snapshot.cachePath.empty()) return;
  try {
    std::lock_guard lock(pipeline_cache_local::cacheFileMutex());
    // Writes run outside storeMutex, so snapshots can arrive out of order: if 5 is already saved
    // when 4 gets here, 4 is dropped instead of replacing newer contents.
    if (pipeline_cache_local::lastSavedGeneration >= snapshot.generation) return;
    const auto start = std::chrono::steady_clock::now();
    platform::createDirectories(snapshot.cachePath.parent_path());
    fs::path temporary = snapshot.cachePath;
    // The process id keeps two running instances from writing to the same temporary file. The
    // cache file itself is replaced only by the rename, once the new contents are written in full.
    temporary += ".tmp" + platform::formatUInt(platform::currentProcessId());
    try {
      const platform::File file = platform::File::open(temporary, platform::File::Mode::createTruncate);
      file.write(snapshot.bytes.data(), snapshot.bytes.size());
    } catch (const std::exception&) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return;
    }
    if (platform::renameReplace(temporary, snapshot.cachePath) != 0) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return;
    }
    // Set only after the rename succeeded, so a failed save does not make a later attempt look
    // outdated.
    pipeline_cache_local::lastSavedGeneration = snapshot.generation;
    platform::writeLogLine("PIPELINE CACHE saved mb=" + platform::formatUInt(snapshot.bytes.size() / 1048576) +
                           " serialize_ms=" + platform::formatUInt(static_cast<std::uint64_t>(snapshot.milliseconds)) +
                           " write_ms=" + platform::formatUInt(static_cast<std::uint64_t>(pipeline_cache_local::millisecondsSince(start))));
  } catch (...) {
    // A failed save leaves the old file; the next save tries again.
  }
}

}  // namespace gpu
