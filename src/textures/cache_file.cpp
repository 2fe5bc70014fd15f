/*
 * Turns a mip set into the bytes of a cache file and back. Writing lays out header, level table
 * and level data in one buffer, puts it in a temporary file, syncs it and renames it over the
 * target. Opening maps the file and checks its header and table before the mip set is handed out;
 * the level data is not copied, so the mip set points into the mapping and shares its ownership.
 * The reader and the writer use the same fixed byte offsets, so a change to one needs the same
 * change in the other.
 */
#include "textures/cache_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/folders.h"
#include "platform/text.h"
#include "platform/thread_priority.h"

namespace texsvc {
namespace {
namespace cache_file_local {

// The last header field, the encoder id, takes bytes 96 to 127; the level table follows directly.
constexpr std::uint64_t kHeaderBytes = 128;
// Largest single write, 64 MiB: a file of 150 MiB goes out as 64, 64 and 22.
constexpr std::uint64_t kChunkBytes = 64ull << 20;

// Assembles the value byte by byte, so neither the pointer's alignment nor the processor's byte
// order matters. The casts come before the shifts because a plain byte would be promoted to a
// signed int, which a shift by 24 can overflow.
std::uint32_t u32At(const std::uint8_t* p) {
  return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t u64At(const std::uint8_t* p) { return u32At(p) | static_cast<std::uint64_t>(u32At(p + 4)) << 32; }
float f32At(const std::uint8_t* p) {
  const std::uint32_t bits = u32At(p);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

void putU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putU64(std::uint8_t* p, std::uint64_t v) {
  putU32(p, static_cast<std::uint32_t>(v));
  putU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
void putF32(std::uint8_t* p, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  putU32(p, bits);
}

// Next multiple of 16, with multiples left as they are: 128 stays 128, 129 becomes 144.
std::uint64_t roundUp16(std::uint64_t v) { return (v + 15) / 16 * 16; }

bool fail(std::string& reason, const char* text) {
  reason = text;
  return false;
}

}  // namespace cache_file_local
}  // namespace

// The checks run in the order of the reads: the size is known to cover the header before any field
// is read, and the table before any entry is.
bool validateCacheHeader(const std::uint8_t* bytes, std::uint64_t size, MipSet& mips, std::string& reason) {
  if (size < cache_file_local::kHeaderBytes) return cache_file_local::fail(reason, "short header");
  if (std::memcmp(bytes, "HBC1", 4) != 0) return cache_file_local::fail(reason, "bad magic");
  if (cache_file_local::u32At(bytes + 4) != 1) return cache_file_local::fail(reason, "unknown version");
  const std::uint32_t dxgi = cache_file_local::u32At(bytes + 8);
  std::uint8_t format = 0;
  // Finds the internal code by trying each one's DXGI value; 0 is not a code here and means that
  // nothing matched.
  for (std::uint8_t code = 1; code <= 9 && format == 0; ++code)
    if (dxgiFormatOf(code) == dxgi) format = code;
  if (format == 0) return cache_file_local::fail(reason, "unknown format");
  const std::uint32_t width = cache_file_local::u32At(bytes + 12), height = cache_file_local::u32At(bytes + 16), mipCount = cache_file_local::u32At(bytes + 20);
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return cache_file_local::fail(reason, "bad size");
  // This also bounds mipCount by the checked dimensions, so the table size and the loop over the
  // levels cannot grow with an arbitrary number from the file.
  if (mipCount != fullMipCount(width, height)) return cache_file_local::fail(reason, "bad size");
  if (isBlockCompressed(format) && (width % 4 != 0 || height % 4 != 0)) return cache_file_local::fail(reason, "bad size");
  const std::uint32_t use = cache_file_local::u32At(bytes + 24), transfer = cache_file_local::u32At(bytes + 28), channel = cache_file_local::u32At(bytes + 36);
  const std::uint32_t maxEdge = cache_file_local::u32At(bytes + 40);
  // These limits also make the later casts to 8 and 16 bits lossless.
  if (use > 5 || transfer > 2 || channel > 5 || maxEdge > 65535) return cache_file_local::fail(reason, "bad fields");
  // The mean colour stands in for the bitmap until its texels arrive: a NaN or an infinity there
  // would spread over every pixel that samples it.
  for (std::size_t c = 0; c < 4; ++c)
    if (!std::isfinite(cache_file_local::f32At(bytes + 80 + 4 * c))) return cache_file_local::fail(reason, "bad fields");
  // Each table entry is 16 bytes: the level's offset, then its size, both 64-bit.
  const std::uint64_t tableEnd = cache_file_local::kHeaderBytes + 16ull * mipCount;
  if (size < tableEnd) return cache_file_local::fail(reason, "short table");

  // Up to here a failure leaves the caller's mip set untouched; the two checks below can fail with
  // it partly filled, which is why openCacheFile resets it.
  mips = MipSet{};
  mips.identity.use = static_cast<std::uint8_t>(use);
  mips.identity.transfer = static_cast<std::uint8_t>(transfer);
  mips.identity.format = format;
  mips.identity.gamma = cache_file_local::f32At(bytes + 32);
  mips.identity.channel = static_cast<std::uint8_t>(channel);
  mips.identity.maxEdge = static_cast<std::uint16_t>(maxEdge);
  std::copy_n(bytes + 48, 32, mips.identity.key.begin());
  mips.width = width;
  mips.height = height;
  mips.mipCount = mipCount;
  mips.flags = cache_file_local::u32At(bytes + 44);
  for (std::size_t c = 0; c < 4; ++c) mips.meanColour[c] = cache_file_local::f32At(bytes + 80 + 4 * c);

  // An id of the full 32 bytes has no terminating zero, so the length search is capped at the
  // field.
  const auto* id = reinterpret_cast<const char*>(bytes + 96);
  if (std::string(id, strnlen(id, 32)) != encoderId()) return cache_file_local::fail(reason, "other encoder");

  for (std::uint32_t k = 0; k < mipCount; ++k) {
    const std::uint64_t offset = cache_file_local::u64At(bytes + cache_file_local::kHeaderBytes + 16ull * k);
    const std::uint64_t levelSize = cache_file_local::u64At(bytes + cache_file_local::kHeaderBytes + 16ull * k + 8);
    // The order matters: offset > size is tested before size - offset is formed, since the
    // unsigned difference would wrap to a huge number and let any level size pass.
    if (levelSize != mipLevelBytes(format, width, height, k) || offset < tableEnd || offset % 16 != 0 ||
        offset > size || levelSize > size - offset)
      return cache_file_local::fail(reason, "bad mip table");
    mips.levelOffsets.push_back(offset);
    mips.levelSizes.push_back(levelSize);
  }
  // Borrowed, not copied: the bytes must outlive the mip set's use of them.
  mips.data = bytes;
  mips.mappedSize = size;
  return true;
}

bool openCacheFile(const std::filesystem::path& path, const BitmapIdentity& identity, MipSet& mips,
                   std::string& reason, bool deleteIfDamaged) {
  reason.clear();
  std::error_code ignored;
  // Something else under the file's name (a folder, a pipe, a device) is no cache file, and no write
  // could ever replace it: it is damage, removed where damaged files are (a folder only when empty).
  const std::filesystem::file_type type = std::filesystem::status(path, ignored).type();
  if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none) return false;
  if (type != std::filesystem::file_type::regular) {
    if (deleteIfDamaged) std::filesystem::remove(path, ignored);
    reason = "cannot map";
    return false;
  }
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, error);
  if (!file) return false;

  auto mapping = std::make_shared<Mapping>();
  bool ok = false;
  try {
    mapping->size = static_cast<std::int64_t>(file->size());
  } catch (const platform::SystemError&) {
    // A size that cannot be read counts as 0, which skips the mapping and ends as "cannot map".
    mapping->size = 0;
  }
  if (mapping->size > 0) mapping->view = platform::MappedView::map(*file, static_cast<std::uint64_t>(mapping->size), error);
  if (!mapping->view) {
    reason = "cannot map";
  } else if (validateCacheHeader(mapping->view->data(), mapping->view->size(), mips, reason)) {
    if (sameRegistration(mips.identity, identity)) {
      ok = true;
    } else {
      reason = "key mismatch";
    }
  }
  if (ok) {
    // From here the mip set carries the caller's identity, not the one rebuilt from the header.
    mips.identity = identity;
    // The mapping takes the file before it is moved into the mip set itself; afterwards the local
    // pointer is empty.
    mapping->file = std::move(*file);
    mips.mapping = std::move(mapping);
    return true;
  }
  // The pointers into the view go first, then the view and the file handle, all before the
  // removal: Windows refuses to delete a file that is still mapped.
  mips = MipSet{};
  mapping.reset();
  file.reset();
  if (deleteIfDamaged) std::filesystem::remove(path, ignored);
  if (reason.empty()) reason = "damaged";
  return false;
}

void touchCacheFile(const std::filesystem::path& path) {
  platform::setOnlyLastWriteFileTime(path, platform::fileTimeNow());
}

// A first pass fixes every offset and the total size, a second fills the buffer. With three levels
// of 8 bytes the table ends at 128 + 48 = 176, the levels start at 176, 192 and 208, and the file
// is 224 bytes long.
std::vector<std::uint8_t> buildCacheFileBytes(const MipSet& mips) {
  const std::size_t levels = std::min<std::size_t>({mips.mipCount, mips.levelOffsets.size(), mips.levelSizes.size()});
  std::vector<std::uint64_t> offsets(levels);
  std::uint64_t end = cache_file_local::kHeaderBytes;
  std::uint64_t next = cache_file_local::kHeaderBytes + 16ull * mips.mipCount;
  for (std::size_t k = 0; k < levels; ++k) {
    offsets[k] = next;
    end = cache_file_local::roundUp16(next + mips.levelSizes[k]);
    next = end;
  }
  // The zero fill supplies the padding between levels and the tail of the encoder id, which is
  // copied without its terminator.
  std::vector<std::uint8_t> bytes(end, 0);
  std::uint8_t* h = bytes.data();
  std::memcpy(h, "HBC1", 4);
  cache_file_local::putU32(h + 4, 1);
  cache_file_local::putU32(h + 8, dxgiFormatOf(mips.identity.format));
  cache_file_local::putU32(h + 12, mips.width);
  cache_file_local::putU32(h + 16, mips.height);
  cache_file_local::putU32(h + 20, mips.mipCount);
  cache_file_local::putU32(h + 24, mips.identity.use);
  cache_file_local::putU32(h + 28, mips.identity.transfer);
  // Gamma is stored only for transfer 1; otherwise a constant 1 is written, so an unused gamma
  // cannot make files differ.
  cache_file_local::putF32(h + 32, mips.identity.transfer == 1 ? mips.identity.gamma : 1.0f);
  cache_file_local::putU32(h + 36, mips.identity.channel);
  cache_file_local::putU32(h + 40, mips.identity.maxEdge);
  cache_file_local::putU32(h + 44, mips.flags);
  std::copy(mips.identity.key.begin(), mips.identity.key.end(), h + 48);
  for (std::size_t c = 0; c < 4; ++c) cache_file_local::putF32(h + 80 + 4 * c, mips.meanColour[c]);
  std::memcpy(h + 96, encoderId(), std::strlen(encoderId()));
  for (std::size_t k = 0; k < levels; ++k) {
    cache_file_local::putU64(h + cache_file_local::kHeaderBytes + 16 * k, offsets[k]);
    cache_file_local::putU64(h + cache_file_local::kHeaderBytes + 16 * k + 8, mips.levelSizes[k]);
    if (mips.levelSizes[k] != 0)
      std::memcpy(h + offsets[k], mips.data + mips.levelOffsets[k], static_cast<std::size_t>(mips.levelSizes[k]));
  }
  return bytes;
}

bool writeCacheFile(const std::filesystem::path& path, const MipSet& mips, std::string& reason) {
  const std::vector<std::uint8_t> bytes = buildCacheFileBytes(mips);
  platform::createDirectories(path.parent_path());  // a failure shows at the create below
  // The process and thread ids keep concurrent writers off each other's temporary file, and
  // staying in the target's folder lets the last step be a plain rename.
  const std::filesystem::path temporary =
      path.string() + "." + platform::formatUInt(platform::currentProcessId()) + "." +
      platform::formatInt(platform::currentThreadId()) + ".partial";
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(temporary, platform::File::Mode::createTruncate, error);
  if (!file) {
    reason = "cannot create " + temporary.string();
    return false;
  }
  std::error_code ignored;
  try {
    for (std::uint64_t at = 0; at < bytes.size(); at += cache_file_local::kChunkBytes)
      file->writeAt(at, bytes.data() + at, static_cast<std::size_t>(std::min<std::uint64_t>(cache_file_local::kChunkBytes, bytes.size() - at)));
    // After a crash the header checks could not tell zeroed level data: the data is on disk first.
    file->sync();
  } catch (const platform::SystemError&) {
    file->close();
    std::filesystem::remove(temporary, ignored);
    reason = "write failed";
    return false;
  }
  // Closed before the rename, because an open handle can make Windows refuse it.
  file->close();
  // A refused replace is tried again, as another process may hold the target open for a moment.
  // The waits grow from 10 to 200 ms, so a lasting refusal blocks the calling thread for about 2.1
  // seconds before the temporary file is dropped.
  for (int attempt = 1; attempt <= 20; ++attempt) {
    if (platform::renameReplace(temporary, path) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
  }
  std::filesystem::remove(temporary, ignored);
  reason = "replace refused";
  return false;
}

}  // namespace texsvc
