// The texture service's decode workers: a registered bitmap's mip set from a cache file, or from its
// source image, decoded, encoded and cached.

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/thread_priority.h"
#include "textures/cache_file.h"
#include "textures/cache_key.h"
#include "textures/encode_driver.h"
#include "textures/texture_service_impl.h"

namespace texsvc {
namespace {
namespace decode_worker_local {

// No source image that can be decoded is larger.
constexpr std::uint64_t kMaxSourceBytes = 4ull << 30;

// True when path lies below folder (both absolute with their links resolved).
bool liesIn(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

// The bytes of a bitmap's source: only a regular file that lies in the scene's folder once its links
// are resolved is read, so that a package can name the pictures of its own scene and no other file
// of the machine. Nothing when the file is elsewhere, is no regular file or cannot be read.
std::optional<std::string> readSourceFile(const std::filesystem::path& source, const std::filesystem::path& folder) {
  if (folder.empty()) return std::nullopt;
  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(folder, error);
  if (error) return std::nullopt;
  int code = 0;
  const std::optional<platform::File> file = platform::File::tryOpen(source, platform::File::Mode::read, code);
  if (!file || !file->isRegularFile()) return std::nullopt;
  try {
    if (!liesIn(file->finalPath(), root)) return std::nullopt;
    return platform::readFile(*file, kMaxSourceBytes);
  } catch (const platform::SystemError&) {
    return std::nullopt;
  }
}

std::uint64_t nanosecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace decode_worker_local
}  // namespace

void Service::Impl::runDecodeWorker() {
  platform::setThreadBelowNormal(platform::currentThreadId(), true);
  std::unique_lock lock(mutex);
  for (;;) {
    work.wait(lock, [&] { return stop || !decodeQueue.empty(); });
    if (stop) return;
    // The highest priority first; the earliest among equals.
    auto chosen = decodeQueue.begin();
    for (auto it = decodeQueue.begin(); it != decodeQueue.end(); ++it)
      if (slots[it->slot].priority > slots[chosen->slot].priority) chosen = it;
    const DecodeRequest request = *chosen;
    decodeQueue.erase(chosen);
    ++running;
    lock.unlock();

    std::string reason;
    std::shared_ptr<const MipSet> mips;
    try {
      mips = decodeJob(request, reason);
    } catch (...) {
      mips.reset();
      reason = "decode failed";
    }

    lock.lock();
    --running;
    BitmapSlot& s = slots[request.slot];
    if (s.inUse && static_cast<std::uint32_t>(s.generation) == request.generation) {
      if (mips) {
        makeReady(request.slot, std::move(mips));
      } else {
        s.state = slot_state::failed;
        recordIssue(request.slot, request.sourcePath, reason);
      }
    }
    done.notify_all();
  }
}

std::shared_ptr<const MipSet> Service::Impl::decodeJob(const DecodeRequest& request, std::string& reason) {
  const std::string name = cacheFileName(request.identity, encoderId());
  std::vector<std::filesystem::path> folders = options.extraFolders;
  if (!options.cacheFolder.empty()) folders.push_back(options.cacheFolder);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const bool writable = !options.cacheFolder.empty() && i + 1 == folders.size();
    const std::filesystem::path path = cacheFilePath(folders[i], name);
    auto mips = std::make_shared<MipSet>();
    std::string damage;
    if (openCacheFile(path, request.identity, *mips, damage, writable)) {
      if (writable) touchCacheFile(path);
      ++cacheHits;
      return mips;
    }
    // Only the writable folder's damaged files are deleted (a folder there only when it is empty);
    // a package's prebuilt ones are kept.
    if (!damage.empty()) {
      std::error_code ignored;
      const bool deleted = writable && !std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
      platform::writeLogLine("TEXSVC cache damaged file=" + path.string() + " reason=" + damage +
                             (deleted ? " (deleted)" : " (kept)"));
    }
  }
  ++misses;
  if (!options.decodeSources) {
    reason = "not in the texture cache (no source decode here)";
    return nullptr;
  }
  if (request.sourcePath.empty()) {
    reason = "no source path";
    return nullptr;
  }
  std::optional<std::string> source = decode_worker_local::readSourceFile(request.sourcePath, request.sourceFolder);
  if (!source) {
    reason = "source missing or unreadable";
    return nullptr;
  }
  std::string bytes = std::move(*source);
  const bool unchanged = sha256(bytes.data(), bytes.size()) == request.identity.key;
  if (!unchanged)
    platform::writeLogLine("TEXSVC source changed since registration path=" + request.sourcePath.string() +
                           " (not cached)");

  SourceImage image;
  std::string why;
  auto start = std::chrono::steady_clock::now();
  const bool decoded = options.decoder
                           ? options.decoder(request.sourcePath, bytes, image, why)
                           : decodeSourceImage(request.sourcePath, bytes, image, why,
                                               request.identity.use == bitmap_use::hdr);
  decodeNanoseconds += decode_worker_local::nanosecondsSince(start);
  if (!decoded) {
    reason = why.empty() ? "decode failed" : why;
    return nullptr;
  }
  ++decodes;
  bytes.clear();
  bytes.shrink_to_fit();

  auto encoded = std::make_shared<MipSet>();
  start = std::chrono::steady_clock::now();
  const bool ok = encodeBitmap(image, request.identity, *encoded, reason);
  encodeNanoseconds += decode_worker_local::nanosecondsSince(start);
  if (!ok) return nullptr;
  ++encodes;

  if (options.writeCache && unchanged && !options.cacheFolder.empty()) {
    const std::filesystem::path path = cacheFilePath(options.cacheFolder, name);
    std::string failure;
    if (writeCacheFile(path, *encoded, failure)) {
      ++cacheWrites;
      auto mapped = std::make_shared<MipSet>();
      std::string damage;
      if (openCacheFile(path, request.identity, *mapped, damage, true)) return mapped;
    } else {
      platform::writeLogLine("TEXSVC cache write failed file=" + path.string() + " reason=" + failure);
    }
  }
  return encoded;
}

}  // namespace texsvc
