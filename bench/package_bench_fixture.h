#pragma once

// Large package fixtures for the package benchmarks: a scratch folder below $TMPDIR (removed when
// the program ends) and a streaming writer of stored ZIP archives, so that a 1 GiB package never
// has to sit in memory.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package/crc32.h"
#include "package/sha256.h"
#include "support/manifest_builder.h"

namespace benchfixture {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kGiB = 1ULL << 30;

class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    root_ = fs::path(tmp && *tmp ? tmp : "/tmp") / ("halvane-bench-" + std::to_string(::getpid()));
    fs::create_directories(root_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Between timed runs: the previous run's output removed and flushed, so that no run pays for the
// write-back of another.
inline void settle(const fs::path& output) {
  std::error_code ec;
  fs::remove_all(output, ec);
  ::sync();
}

inline Scratch& scratch() {
  static Scratch s;
  return s;
}

// Deterministic pseudo-random bytes (xorshift), cheap to make and not compressible.
inline void fillBytes(std::vector<char>& buffer, std::uint64_t& state) {
  for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    __builtin_memcpy(buffer.data() + i, &state, 8);
  }
}

struct PlannedFile {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::string sha256;
  std::uint64_t offset = 0;
};

inline void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// Writes a stored ZIP (below 4 GiB, no ZIP64) of `count` generated files of `size` bytes each, with
// a valid manifest.json first. Returns the archive path.
inline fs::path writePackage(const std::string& name, int count, std::uint64_t size) {
  const fs::path archive = scratch().root() / name;
  constexpr std::size_t kChunk = 8 << 20;
  std::vector<char> chunk(kChunk);
  std::vector<PlannedFile> files(static_cast<std::size_t>(count));
  // First pass: digests and checksums of the generated content.
  for (int i = 0; i < count; ++i) {
    PlannedFile& f = files[static_cast<std::size_t>(i)];
    f.name = i == 0 ? "scene/project.ostudio" : "scene/part" + std::to_string(i) + ".bin";
    f.size = size;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(i);
    k3pkg::Sha256 hash;
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < size; done += kChunk) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
      fillBytes(chunk, state);
      hash.add(chunk.data(), n);
      crc = done == 0 ? k3pkg::crc32Buffer(chunk.data(), n)
                      : k3pkg::crc32Combine(crc, k3pkg::crc32Buffer(chunk.data(), n), n);
    }
    f.sha256 = hash.finishHex();
    f.crc = crc;
  }
  testsupport::ManifestBuilder manifest;
  for (const PlannedFile& f : files) manifest.fileEntry(f.name, static_cast<std::int64_t>(f.size), f.sha256);
  PlannedFile m{"manifest.json", 0, 0, "", 0};
  const std::string manifestText = manifest.json();
  m.size = manifestText.size();
  m.crc = k3pkg::crc32Buffer(manifestText.data(), manifestText.size());

  std::ofstream out(archive, std::ios::binary | std::ios::trunc);
  std::uint64_t position = 0;
  auto localHeader = [&](PlannedFile& f) {
    f.offset = position;
    std::string h;
    put32(h, 0x04034B50);
    put16(h, 20);
    put16(h, 0x0800);
    put16(h, 0);
    put16(h, 0);
    put16(h, 0x21);
    put32(h, f.crc);
    put32(h, static_cast<std::uint32_t>(f.size));
    put32(h, static_cast<std::uint32_t>(f.size));
    put16(h, static_cast<std::uint32_t>(f.name.size()));
    put16(h, 0);
    h += f.name;
    out.write(h.data(), static_cast<std::streamsize>(h.size()));
    position += h.size();
  };
  localHeader(m);
  out.write(manifestText.data(), static_cast<std::streamsize>(manifestText.size()));
  position += manifestText.size();
  for (int i = 0; i < count; ++i) {
    PlannedFile& f = files[static_cast<std::size_t>(i)];
    localHeader(f);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(i);
    for (std::uint64_t done = 0; done < size; done += kChunk) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
      fillBytes(chunk, state);
      out.write(chunk.data(), static_cast<std::streamsize>(n));
    }
    position += size;
  }
  std::string central;
  files.insert(files.begin(), m);
  for (const PlannedFile& f : files) {
    put32(central, 0x02014B50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, f.crc);
    put32(central, static_cast<std::uint32_t>(f.size));
    put32(central, static_cast<std::uint32_t>(f.size));
    put16(central, static_cast<std::uint32_t>(f.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, static_cast<std::uint32_t>(f.offset));
    central += f.name;
  }
  std::string end;
  put32(end, 0x06054B50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint32_t>(files.size()));
  put16(end, static_cast<std::uint32_t>(files.size()));
  put32(end, static_cast<std::uint32_t>(central.size()));
  put32(end, static_cast<std::uint32_t>(position));
  put16(end, 0);
  out.write(central.data(), static_cast<std::streamsize>(central.size()));
  out.write(end.data(), static_cast<std::streamsize>(end.size()));
  out.close();
  // Flushed, as a downloaded package long is: unflushed pages would slow the first runs.
  ::sync();
  return archive;
}

}  // namespace benchfixture
