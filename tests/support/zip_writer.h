#pragma once

// Writes ZIP archives of stored entries for tests, with ZIP64 records on request and knobs for
// damaged archives (a wrong method, a wrong CRC).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

std::uint32_t crc32Of(const std::string& data);

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;                  // 0 = stored; 8 = deflate (only the header says so)
  std::optional<std::uint32_t> crcOverride;  // a wrong CRC for damaged archives
  std::uint16_t flags = 0x0800;              // UTF-8 names
};

class ZipWriter {
 public:
  ZipWriter& add(std::string name, std::string data);
  ZipWriter& add(ZipEntry entry);
  // Writes ZIP64 extra fields for every entry and the ZIP64 end records.
  ZipWriter& forceZip64(bool on = true);
  ZipWriter& comment(std::string text);

  std::string build() const;
  void writeTo(const std::filesystem::path& path) const;

 private:
  std::vector<ZipEntry> entries_;
  bool zip64_ = false;
  std::string comment_;
};

}  // namespace testsupport
