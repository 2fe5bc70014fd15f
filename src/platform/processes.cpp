/*
 * Answers questions about processes from /proc: which ones run, whether an id is alive and when a
 * process started. readSmallFile turns every read error into an empty string, so a process that
 * vanishes halfway shows up as missing text rather than an exception. The start time combines the
 * tick count in the process's stat file with the boot time from /proc/stat. Only the process list
 * can be replaced for tests; the other queries go to the system.
 */
#include "platform/processes.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
namespace processes_local {

// Never freed: a background thread may list processes while the process exits.
std::mutex& listerMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
ProcessLister& testLister() {
  static ProcessLister* lister = new ProcessLister();
  return *lister;
}

// Files under /proc report a size of 0: read until the end instead.
std::string readSmallFile(const fs::path& path) {
  // The limit is tested before each chunk, so at most 16 chunks (64 KiB) are read and longer text
  // is cut off there.
  constexpr std::size_t kChunk = 4096, kLimit = 1 << 16;
  std::string text;
  try {
    const File file = File::open(path, File::Mode::read);
    while (text.size() < kLimit) {
      char buffer[kChunk];
      const std::size_t n = file.readAt(text.size(), buffer, kChunk);
      text.append(buffer, n);
      // A chunk shorter than requested marks the end of the file.
      if (n < kChunk) break;
    }
  } catch (const std::exception&) {
    return std::string();
  }
  return text;
}

// The text of /proc/<pid>/stat after the command name, which is in parentheses and may hold any
// character: field 3 (state) onwards.
std::string statFieldsAfterName(unsigned long pid) {
  const std::string stat = readSmallFile(fs::path("/proc") / formatUInt(pid) / "stat");
  // The last parenthesis is the right one, because the name may contain some itself: "42 (a) b) S
  // 1" gives "S 1". Adding 2 skips the parenthesis and the blank.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::string();
  return stat.substr(close + 2);
}

std::string exeNameOf(unsigned long pid) {
  const fs::path dir = fs::path("/proc") / formatUInt(pid);
  std::error_code ec;
  const fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec && !exe.empty()) {
    std::string name = exe.filename().string();
    const std::string deleted = " (deleted)";
    // Linux appends this suffix to the link target once the executable has been removed or
    // replaced on disk, so a program updated while running keeps its plain name.
    if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
      name.resize(name.size() - deleted.size());
    return name;
  }
  // Another user's process: the first argument names the program.
  const std::string cmdline = readSmallFile(dir / "cmdline");
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (!argv0.empty()) return fs::path(argv0).filename().string();
  // Kernel threads have neither an exe link nor arguments, which leaves comm. For ordinary
  // processes the kernel cuts that name to 15 characters.
  std::string comm = readSmallFile(dir / "comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

std::optional<std::vector<ProcessEntry>> realProcessList() {
  DIR* dir = ::opendir("/proc");
  if (!dir) return std::nullopt;
  std::vector<ProcessEntry> result;
  while (const dirent* entry = ::readdir(dir)) {
    std::uint64_t pid = 0;
    // Skips the entries of /proc that are not process ids. A process that ends after this point
    // stays in the list, possibly with an empty name.
    if (!parseUInt(entry->d_name, pid) || pid == 0) continue;
    ProcessEntry process;
    process.pid = static_cast<unsigned long>(pid);
    process.exeName = exeNameOf(process.pid);
    result.push_back(std::move(process));
  }
  ::closedir(dir);
  return result;
}

std::optional<std::uint64_t> bootTimeSeconds() {
  const std::string stat = readSmallFile("/proc/stat");
  // The leading newline ties the match to the start of a line; the 7 added below is the length of
  // this search text.
  const std::size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const IntParse parsed = parseIntPrefix(std::string_view(stat).substr(at + 7));
  if (parsed.status != ParseStatus::ok || parsed.value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(parsed.value);
}

}  // namespace processes_local
}  // namespace

std::optional<std::vector<ProcessEntry>> listProcesses() {
  ProcessLister lister;
  {
    std::lock_guard lock(processes_local::listerMutex());
    lister = processes_local::testLister();
  }
  // Called outside the lock, so a lister may replace itself without deadlock.
  if (lister) return lister();
  return processes_local::realProcessList();
}

void setProcessListerForTesting(ProcessLister lister) {
  std::lock_guard lock(processes_local::listerMutex());
  processes_local::testLister() = std::move(lister);
}

ProcessState queryProcess(unsigned long pid) {
  // kill treats 0 as the caller's process group and negative numbers as other groups. An id above
  // INT_MAX could turn negative in the cast, so both cases are ruled out first.
  if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX)) return ProcessState::gone;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM ? ProcessState::accessDenied : ProcessState::gone;
  // A process that has ended but is not yet reaped still answers; it is gone all the same.
  const std::string fields = processes_local::statFieldsAfterName(pid);
  // Z is a zombie and X a dead process. If stat could not be read, the successful kill decides and
  // the process counts as running.
  if (!fields.empty() && (fields[0] == 'Z' || fields[0] == 'X')) return ProcessState::gone;
  return ProcessState::running;
}

std::optional<std::uint64_t> processStartFileTime(unsigned long pid) {
  const std::string fields = processes_local::statFieldsAfterName(pid);
  if (fields.empty()) return std::nullopt;
  // Fields after the name start at field 3; the start time (clock ticks since boot) is field 22.
  std::size_t pos = 0;
  // Starting at field 3, the loop steps over 19 blanks, which puts pos on the first digit of field
  // 22.
  for (int field = 3; field < 22; ++field) {
    pos = fields.find(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    ++pos;
  }
  std::uint64_t ticks = 0;
  const std::size_t end = fields.find(' ', pos);
  if (!parseUInt(std::string_view(fields).substr(pos, end == std::string::npos ? std::string::npos : end - pos), ticks))
    return std::nullopt;
  const std::optional<std::uint64_t> boot = processes_local::bootTimeSeconds();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) return std::nullopt;
  // FILETIME units per clock tick: at 100 ticks a second it is 100,000, so a start 250 ticks after
  // boot adds 25,000,000 units, or 2.5 seconds.
  const std::uint64_t perTick = 10000000ULL / static_cast<std::uint64_t>(hz);
  return fileTimeFromUnix(static_cast<std::int64_t>(*boot), 0) + ticks * perTick;
}

}  // namespace platform
