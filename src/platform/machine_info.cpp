/*
 * Answers queries about the machine from text reports and from system calls. The two text queries
 * copy an override path under the mutex, read the file after releasing it, and pass the text to a
 * parser that stops at the first matching line. Kernel release and memory size come straight from
 * uname and sysinfo. An unreadable report or a failed call ends as an empty string or 0.
 */
#include "platform/machine_info.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <mutex>

#include "platform/checked.h"
#include "platform/files.h"

namespace platform {

namespace fs = std::filesystem;

namespace {
namespace machine_info_local {

// The system files are small; anything larger is not what it should be.
constexpr std::uint64_t kMaxReportBytes = 1u << 20;

// Override paths shared by the text queries and the test setter, both guarded by the mutex; an
// empty path selects the system's file.
struct Sources {
  std::mutex mutex;
  fs::path cpuinfo;
  fs::path osRelease;
};

Sources& sources() {
  static Sources s;
  return s;
}

// Reads a report file; /proc files report a size of 0, so they are read until their end.
std::string readReport(const fs::path& path) {
  try {
    File file = File::open(path, File::Mode::read);
    std::string text;
    char buffer[4096];
    std::uint64_t offset = 0;
    // The cap is tested before each read, so after short reads the text can pass 1 MiB by up to
    // 4095 bytes.
    while (text.size() < kMaxReportBytes) {
      const std::size_t n = file.readAt(offset, buffer, sizeof buffer);
      if (n == 0) break;
      text.append(buffer, n);
      offset += n;
    }
    return text;
  } catch (const SystemError&) {
    // An error partway through also drops what was already read, so the parsers get no half-read
    // text.
    return std::string();
  }
}

std::string_view lineValueAfter(std::string_view line, char separator) {
  const std::size_t pos = line.find(separator);
  return pos == std::string_view::npos ? std::string_view() : line.substr(pos + 1);
}

// The callback returns true to go on and false to stop. A last line without a line feed is still
// delivered, and a text ending in one yields no extra empty line.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (!fn(text.substr(pos, end - pos))) return;
    pos = end + 1;
  }
}

// Undoes the shell-style quoting of an os-release value: "...", '...' or bare, with backslash escapes
// inside double quotes and in bare text.
std::string unquoteShell(std::string_view value) {
  std::string out;
  // Holds the open quote character, or 0 outside quotes. For 'it'\''s' the first pair gives it,
  // the escaped quote is copied in bare text, and the second pair adds s: it's.
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out += c;
    } else if (c == '\\' && i + 1 < value.size()) {
      out += value[++i];
    } else if (c == '"') {
      quote = quote == '"' ? 0 : '"';
    } else if (c == '\'' && quote == 0) {
      quote = '\'';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace machine_info_local
}  // namespace

std::string cpuInfoModelName(std::string_view cpuinfo) {
  std::string name;
  machine_info_local::forEachLine(cpuinfo, [&](std::string_view line) {
    // The key ends at the first tab or colon, so "model name\t: X" compares as "model name"; the
    // value is then taken after the colon, less one blank.
    const std::size_t tab = line.find_first_of("\t:");
    if (tab == std::string_view::npos || line.substr(0, tab) != "model name") return true;
    std::string_view value = machine_info_local::lineValueAfter(line, ':');
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    name = std::string(value);
    return false;
  });
  return name;
}

std::string osReleaseValue(std::string_view osRelease, std::string_view key) {
  std::string result;
  machine_info_local::forEachLine(osRelease, [&](std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) return true;
    std::string_view value = line.substr(eq + 1);
    // Trimming comes before unquoting, so blanks inside the quotes survive.
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    result = machine_info_local::unquoteShell(value);
    return false;
  });
  return result;
}

std::string processorNameString() {
  fs::path path;
  {
    std::lock_guard lock(machine_info_local::sources().mutex);
    path = machine_info_local::sources().cpuinfo;
  }
  return cpuInfoModelName(machine_info_local::readReport(path.empty() ? fs::path("/proc/cpuinfo") : path));
}

std::string osProductName() {
  fs::path path;
  {
    std::lock_guard lock(machine_info_local::sources().mutex);
    path = machine_info_local::sources().osRelease;
  }
  if (!path.empty()) return osReleaseValue(machine_info_local::readReport(path), "PRETTY_NAME");
  std::string text = machine_info_local::readReport("/etc/os-release");
  // The second file is tried only when the first gives no text, not when it merely lacks
  // PRETTY_NAME.
  if (text.empty()) text = machine_info_local::readReport("/usr/lib/os-release");
  return osReleaseValue(text, "PRETTY_NAME");
}

std::string osBuildNumber() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::string();
  return std::string(names.release);
}

std::uint64_t totalPhysicalMemoryBytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  std::uint64_t bytes = 0;
  // totalram counts units of mem_unit bytes: 4194304 units of 4096 make 17179869184 bytes. A unit
  // of 0 counts as 1.
  if (!checkedMul<std::uint64_t>(info.totalram, info.mem_unit == 0 ? 1 : info.mem_unit, bytes)) return 0;
  return bytes;
}

void setMachineInfoFilesForTesting(const fs::path& cpuinfo, const fs::path& osRelease) {
  std::lock_guard lock(machine_info_local::sources().mutex);
  machine_info_local::sources().cpuinfo = cpuinfo;
  machine_info_local::sources().osRelease = osRelease;
}

}  // namespace platform
