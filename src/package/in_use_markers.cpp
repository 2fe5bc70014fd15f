/*
 * Tells whether a folder or its owner still belongs to a living process. Session folders are
 * judged by the text of their in-use files, whose process id and start time are compared with the
 * running processes; owner files are judged by whether their lock can be taken. Where the system
 * refuses access to a process or cannot list processes, the answer is that one is running, so that
 * a caller about to delete data holds back.
 */
#include "package/in_use_markers.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/checked.h"
#include "platform/folders.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace k3pkg {
namespace fs = std::filesystem;

namespace {
namespace in_use_markers_local {

constexpr std::uint64_t kMaxInUseFileBytes = 1 << 16;

// Leading blanks, then decimal digits up to the first other character; nothing without a digit.
std::optional<std::uint64_t> leadingNumber(std::string_view text) {
  // " 42x" gives 42, while "x42" and an empty text give nothing.
  std::size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  std::uint64_t value = 0;
  bool any = false;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    std::uint64_t next = 0;
    // A number beyond 64 bits gives nothing; a wrapped value could match the id of an unrelated
    // process.
    if (!platform::checkedMul<std::uint64_t>(value, 10, next) ||
        !platform::checkedAdd<std::uint64_t>(next, static_cast<std::uint64_t>(text[pos] - '0'), next))
      return std::nullopt;
    value = next;
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

bool pathExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The system reuses process ids, so the start time settles whether this is still the same process:
// a record with pid 42 and start 1000 counts only while process 42 reports start 1000. If either
// start time is unknown, the running id alone decides.
bool recordSaysInUse(const InUseRecord& record) {
  if (!record.pid || *record.pid == 0) return false;
  const auto pid = static_cast<unsigned long>(*record.pid);
  // unsigned long can be narrower than 64 bits; an id changed by the cast cannot name a real
  // process.
  if (pid != *record.pid) return false;
  switch (platform::queryProcess(pid)) {
    // A refusal still proves that a process with this id exists.
    case platform::ProcessState::accessDenied: return true;
    case platform::ProcessState::gone: return false;
    case platform::ProcessState::running: break;
  }
  if (!record.started) return true;
  const std::optional<std::uint64_t> started = platform::processStartFileTime(pid);
  return !started || *started == *record.started;
}

}  // namespace in_use_markers_local
}  // namespace

bool isInUseFileName(std::string_view name) {
  return name.size() >= kInUsePrefix.size() && name.compare(0, kInUsePrefix.size(), kInUsePrefix) == 0;
}

InUseRecord parseInUseFile(std::string_view text) {
  InUseRecord record;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    // Steps over the line end; for a last line without one this passes the end of the text and
    // stops the loop.
    pos = end + 1;
    if (line.rfind("pid=", 0) == 0) {
      // A later "pid=" line replaces an earlier one even when its number is malformed, which
      // clears the value.
      record.pid = in_use_markers_local::leadingNumber(line.substr(4));
    } else if (line.rfind("started=", 0) == 0) {
      record.started = in_use_markers_local::leadingNumber(line.substr(8));
    }
  }
  return record;
}

bool isFolderInUse(const fs::path& folder) {
  // Without the session marker the folder does not count as in use, whatever in-use files it
  // holds.
  if (!in_use_markers_local::pathExists(folder / std::string(kSessionMarkerName))) return false;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!isInUseFileName(it->path().filename().string())) continue;
    std::string text;
    try {
      text = platform::readFile(it->path(), in_use_markers_local::kMaxInUseFileBytes);
    } catch (const std::exception&) {
      // One unreadable file decides nothing; another in the same folder may still name a living
      // process.
      continue;
    }
    if (in_use_markers_local::recordSaysInUse(parseInUseFile(text))) return true;
  }
  return false;
}

bool isAnotherInstanceRunning() {
  const std::optional<std::vector<platform::ProcessEntry>> processes = platform::listProcesses();
  if (!processes) return true;
  const unsigned long self = platform::currentProcessId();
  for (const platform::ProcessEntry& process : *processes) {
    if (process.pid == self) continue;
    // Compared in upper case and by prefix, so "halvane-x" matches HALVANE.
    const std::string name = platform::asciiUpper(process.exeName);
    for (const std::string_view prefix : {"K3-ORLENTO", "ORLENTOPLAYER", "HALVANE"}) {
      if (name.compare(0, prefix.size(), prefix) == 0) return true;
    }
  }
  return false;
}

std::optional<platform::File> claimEndedOwner(const fs::path& ownerFile) {
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(ownerFile, platform::File::Mode::read, error);
  if (!file) return std::nullopt;
  try {
    if (!file->lockExclusive(false)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return file;
}

}  // namespace k3pkg
