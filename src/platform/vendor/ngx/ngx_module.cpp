/*
 * Reads the short text files that describe a feature module and turns them into a Module or just a
 * version. readModule and moduleFileVersion both get their (key, value) pairs from moduleItems,
 * which also decides whether a file is a module at all. Malformed values do not make readModule
 * fail; the field keeps its default. driverVersionNumber stands apart and folds a packed driver
 * version into one comparable number.
 */
#include "platform/vendor/ngx/ngx_module.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace platform::ngx {
namespace {
namespace ngx_module_local {

constexpr std::uint64_t kMostModuleBytes = 4096;

// Dot-separated whole numbers, exactly count of them, each at most limit.
bool parseDotted(std::string_view text, std::size_t count, std::uint64_t limit, std::vector<std::uint32_t>& out) {
  // "560.94" with count 2 gives 560 and 94; "560" or "560.94.1" fails. After a failure out may
  // hold the parts read so far.
  out.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    std::uint64_t n = 0;
    if (!parseUInt(text.substr(start, dot == std::string_view::npos ? dot : dot - start), n) || n > limit) return false;
    out.push_back(static_cast<std::uint32_t>(n));
    if (dot == std::string_view::npos) return out.size() == count;
    // Enough parts but another dot follows, so there is one too many.
    if (out.size() == count) return false;
    start = dot + 1;
  }
}

// The lines of a module text after its first line, as (key, value); nothing when it is not a module.
std::optional<std::vector<std::pair<std::string, std::string>>> moduleItems(const std::filesystem::path& path) {
  std::string text;
  try {
    std::error_code ec;
    // The error code overload reports a bad path without throwing; exceptions from reading end as
    // nothing too.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    text = readFile(path, kMostModuleBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> items;
  bool first = true;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // Accepts files with Windows line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != "halvane-ngx-module 1") return std::nullopt;
      first = false;
      continue;
    }
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    // A line without a space has no value and is passed over. Otherwise the value is what follows
    // the first space, further spaces included.
    if (space == std::string_view::npos) continue;
    items.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
  }
  // An empty file never reached the first-line check.
  if (first) return std::nullopt;
  return items;
}

std::optional<std::array<std::uint16_t, 4>> versionOf(const std::string& text) {
  std::vector<std::uint32_t> parts;
  if (!parseDotted(text, 4, 0xFFFF, parts)) return std::nullopt;
  return std::array<std::uint16_t, 4>{static_cast<std::uint16_t>(parts[0]), static_cast<std::uint16_t>(parts[1]),
                                      static_cast<std::uint16_t>(parts[2]), static_cast<std::uint16_t>(parts[3])};
}

}  // namespace ngx_module_local
}  // namespace

std::optional<Module> readModule(const std::filesystem::path& path) {
  const auto items = ngx_module_local::moduleItems(path);
  if (!items) return std::nullopt;
  Module m;
  // Unknown keys are ignored, and when a key is repeated the last valid line wins.
  for (const auto& [key, value] : *items) {
    std::vector<std::uint32_t> parts;
    std::uint64_t n = 0;
    if (key == "feature") {
      m.feature = value;
    } else if (key == "version") {
      if (const auto v = ngx_module_local::versionOf(value)) m.version = *v;
    } else if (key == "minimum-driver" && ngx_module_local::parseDotted(value, 2, 0xFFFFFFFFu, parts)) {
      m.minimumDriverMajor = parts[0];
      m.minimumDriverMinor = parts[1];
    } else if (key == "most-generated-frames" && parseUInt(value, n)) {
      m.mostGeneratedFrames = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
    }
  }
  return m;
}

std::optional<std::array<std::uint16_t, 4>> moduleFileVersion(const std::filesystem::path& path) {
  const auto items = ngx_module_local::moduleItems(path);
  if (!items) return std::nullopt;
  for (const auto& [key, value] : *items) {
    // The first version line decides, even when it is malformed.
    if (key == "version") return ngx_module_local::versionOf(value);
  }
  return std::nullopt;
}

std::uint32_t driverVersionNumber(std::uint64_t umd) {
  // Parts 31.0.15.6094: 15 modulo 10 is 5, times 10000 plus 6094 gives 56094, that is 560.94.
  return static_cast<std::uint32_t>(((umd >> 16) & 0xFFFF) % 10 * 10000 + (umd & 0xFFFF));
}

}  // namespace platform::ngx
