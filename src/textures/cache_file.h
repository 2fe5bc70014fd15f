#pragma once

// Texture cache files ("HBC1"): a bitmap's whole mip chain in its GPU format behind a 128-byte header
// and a table of levels. Opened by mapping them read only, written through a temporary name that is
// synced and renamed over the target.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/mapped_view.h"
#include "textures/texture_formats.h"

namespace texsvc {

struct Mapping {
  platform::File file;
  std::optional<platform::MappedView> view;
  std::int64_t size = 0;
};

// Checks a file's bytes; true with the mip set filled (pointing into the bytes), false with a reason.
bool validateCacheHeader(const std::uint8_t* bytes, std::uint64_t size, MipSet& mips, std::string& reason);

// Opens and maps a cache file of this identity. False with an empty reason when the file cannot be
// opened (a miss); false with a reason when it is unusable, and then deleted when deleteIfDamaged.
bool openCacheFile(const std::filesystem::path& path, const BitmapIdentity& identity, MipSet& mips,
                   std::string& reason, bool deleteIfDamaged);

// Sets the file's last-write time to now; a file that cannot be reached is left alone.
void touchCacheFile(const std::filesystem::path& path);

// The complete file of a mip set.
std::vector<std::uint8_t> buildCacheFileBytes(const MipSet& mips);

// Writes the file through "<path>.<pid>.<tid>.partial"; false with a reason, leaving no temporary
// file and any older file of that name as it was.
bool writeCacheFile(const std::filesystem::path& path, const MipSet& mips, std::string& reason);

}  // namespace texsvc
