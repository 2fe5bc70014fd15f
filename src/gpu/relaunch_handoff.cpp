/*
 * Hands the player over to a fresh process after a device loss, and takes the hand-over up again
 * in that process. The parent side checks the history, writes a record into the recovery folder,
 * starts the child with an environment variable naming that record, and then ends itself. The
 * child side consumes the variable and the file once and can then poll until the parent is gone.
 * The history file is the memory that outlives each process and stops an endless chain of
 * relaunches.
 */
#include "gpu/relaunch_handoff.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "denoise/denoiser_choice.h"
#include "package/data_locations.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log_line.h"
#include "platform/process_start.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {
namespace relaunch_handoff_local {

constexpr const char* kHandoffVariable = "HALVANE_GPU_RELAUNCH";
// Longest value of a path variable that is read (the system's 520-character buffers).
constexpr std::size_t kPathBuffer = 520;
constexpr std::size_t kHistoryEntries = 20;

// Wall-clock time, because later processes compare these values with their own clock.
std::int64_t secondsSince1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::systemNow().time_since_epoch()).count();
}

}  // namespace relaunch_handoff_local
}  // namespace

fs::path recoveryFolder() {
  const fs::path root = k3pkg::resolveCacheFolder().path;
  // Without this check the result would be the relative path "recovery", which depends on the
  // current folder. Callers take the empty path as a sign to do nothing.
  if (root.empty()) return {};
  return root / "recovery";
}

fs::path relaunchHistoryPath() {
  const fs::path folder = recoveryFolder();
  if (folder.empty()) return {};
  return folder / "gpu-relaunch-history.txt";
}

std::vector<std::int64_t> readRelaunchHistory() {
  std::vector<std::int64_t> times;
  const fs::path path = relaunchHistoryPath();
  if (path.empty()) return times;
  std::string text;
  try {
    text = platform::readFile(path, 1 << 20);
  } catch (const std::exception&) {
    return times;
  }
  std::string_view rest = text;
  for (;;) {
    const platform::IntParse number = platform::parseIntPrefix(rest);
    // Entries before the bad one are kept: 100, 200, x, 300 yields 100 and 200.
    if (number.status != platform::ParseStatus::ok) break;
    times.push_back(number.value);
    rest.remove_prefix(number.consumed);
  }
  return times;
}

std::int32_t countRecentRelaunches(std::int32_t minutes) {
  // The minutes are widened before the multiplication so it cannot overflow 32 bits. With now at
  // 10000 and 10 minutes the bound is 9400: an entry of 9400 counts, 9399 does not.
  const std::int64_t since = relaunch_handoff_local::secondsSince1970() - static_cast<std::int64_t>(minutes) * 60;
  std::int32_t count = 0;
  for (const std::int64_t t : readRelaunchHistory()) {
    if (t >= since) ++count;
  }
  return count;
}

void appendRelaunchHistory() {
  const fs::path path = relaunchHistoryPath();
  if (path.empty()) return;
  (void)platform::createDirectories(path.parent_path());
  std::vector<std::int64_t> times = readRelaunchHistory();
  times.push_back(relaunch_handoff_local::secondsSince1970());
  // New times go to the end, so the oldest are at the front: of 21 entries the first one is
  // dropped.
  if (times.size() > relaunch_handoff_local::kHistoryEntries) times.erase(times.begin(), times.end() - relaunch_handoff_local::kHistoryEntries);
  std::string text;
  for (const std::int64_t t : times) text += platform::formatInt(t) + "\r\n";
  try {
    platform::writeFileAtomically(path, text);
  } catch (const std::exception&) {
    // A history that cannot be written only loosens the limit.
  }
}

RelaunchChild startRelaunchChild(const fs::path& handoffFile, const fs::path& startFolder) {
  RelaunchChild child;
  const fs::path program = platform::executablePath();
  if (program.empty()) {
    child.error = "no executable path";
    return child;
  }
  const std::optional<std::vector<std::string>> commandLine = platform::ownCommandLine();
  if (!commandLine) {
    child.error = "no command line";
    return child;
  }

  // The child inherits this process's environment, so the variable is set here just for the start.
  // The checks that can return early come before it and leave the environment untouched.
  platform::setEnvironment(relaunch_handoff_local::kHandoffVariable, handoffFile.string());
  const std::string userTemp = platform::environmentString("HALVANE_USER_TEMP", relaunch_handoff_local::kPathBuffer);
  if (!userTemp.empty()) {
    // The child makes its own process temp folder below the user's temp folder, as this process did.
    platform::setEnvironment("TEMP", userTemp);
    platform::setEnvironment("TMP", userTemp);
    platform::setEnvironment("TMPDIR", userTemp);
  }
  // Not this process's current folder: a load made it the project's folder, which this process
  // deletes as it ends.
  const platform::ProcessStartResult started = platform::startProcess({program, *commandLine, startFolder});
  // Cleared before the result is looked at, so neither outcome leaves the variable for other
  // processes started later.
  platform::unsetEnvironment(relaunch_handoff_local::kHandoffVariable);
  if (!started.started) {
    child.error = "CreateProcess failed, error " + platform::formatInt(started.error);
    return child;
  }
  child.started = true;
  child.pid = started.pid;
  return child;
}

void relaunchAfterDeviceLoss(const std::string& why, const fs::path& packagePath, const fs::path& startFolder,
                             const std::function<void()>& beforeEnd) {
  const std::int32_t recent = countRecentRelaunches(10);
  platform::writeLogLine("GPU RELAUNCH needed why=" + why + " recent=" + platform::formatInt(recent));
  // Two relaunches within the last 10 minutes end the chain. The line above is logged first, so a
  // refused relaunch still shows in the log with its count.
  if (recent >= 2) return;
  const fs::path folder = recoveryFolder();
  if (folder.empty()) return;
  (void)platform::createDirectories(folder);

  RelaunchHandoff record;
  record.snapshotPath = packagePath.empty() ? fs::path("player") : packagePath;
  record.parentProcessId = static_cast<std::uint32_t>(::getpid());
  record.reason = "DEVICE_REMOVED";
  // With no recent relaunch, attempt 1 keeps the current mode; with one, attempt 2 is forced into
  // safe mode.
  record.safeMode = gpuSafeMode() || recent > 0;
  record.attempt = recent + 1;

  // The name has to match what isHandoffRecord accepts, such as
  // "gpu-relaunch-player-4321.handoff", or the child ignores the record. Change both together.
  const fs::path file =
      folder / ("gpu-relaunch-player-" + platform::formatUInt(record.parentProcessId) + ".handoff");
  if (!writeRelaunchHandoff(file, record)) {
    platform::writeLogLine("GPU RELAUNCH handoff not written");
    return;
  }
  const RelaunchChild child = startRelaunchChild(file, startFolder);
  if (!child.started) {
    platform::writeLogLine("GPU RELAUNCH failed: " + child.error);
    return;
  }
  // Counted only once a child runs, so failed starts do not use up the limit.
  appendRelaunchHistory();
  platform::writeLogLine("GPU RELAUNCH child_pid=" + platform::formatUInt(child.pid) +
                         " attempt=" + platform::formatInt(record.attempt) +
                         " safe_mode=" + (record.safeMode ? "1" : "0") +
                         " exit_code=" + platform::formatInt(kRelaunchExitCode));
  // An empty function would throw when called. From here on there is no way back, as the child is
  // already waiting to take over.
  if (beforeEnd) beforeEnd();
  // Buffered output is written by hand, since the abrupt end below skips the flush of a normal
  // exit.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  k3pkg::cleanupBeforeQuickExit();
  platform::endProcessNow(kRelaunchExitCode);
}

namespace {
namespace relaunch_handoff_local {

// A hand-over record of this program: a regular file named "gpu-relaunch-player-<number>.handoff"
// in the recovery folder. The variable may name only such a file: the child deletes what it names,
// and it must never read or delete another file that the environment points it to.
bool isHandoffRecord(const fs::path& file) {
  const std::string name = file.filename().string();
  constexpr std::string_view kPrefix = "gpu-relaunch-player-", kSuffix = ".handoff";
  // The prefix has 20 characters and the suffix 8, so a name needs at least 29. This guarantees
  // one character between them; the digit test below would accept an empty number.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return false;
  const std::string_view number(name.data() + kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const fs::path folder = recoveryFolder();
  std::error_code error;
  // symlink_status looks at the entry itself, so a link with a fitting name is refused even if it
  // leads to a regular file. A failed lookup is not a regular file either, which is why its error
  // needs no check.
  if (folder.empty() || !fs::is_regular_file(fs::symlink_status(file, error))) return false;
  // Both folders are resolved before the comparison, so links and ".." in either spelling do not
  // matter. The file must lie directly in the folder, not in a subfolder.
  const fs::path expected = fs::weakly_canonical(folder, error);
  if (error) return false;
  const fs::path actual = fs::weakly_canonical(file.parent_path(), error);
  return !error && actual == expected;
}

}  // namespace relaunch_handoff_local
}  // namespace

std::optional<RelaunchHandoff> readRelaunchHandoff() {
  const std::string file = platform::environmentString(relaunch_handoff_local::kHandoffVariable, relaunch_handoff_local::kPathBuffer);
  if (!platform::environmentValue(relaunch_handoff_local::kHandoffVariable)) return std::nullopt;
  // Cleared before the value is judged, so even a refused one is not passed on to processes
  // started from here.
  platform::unsetEnvironment(relaunch_handoff_local::kHandoffVariable);
  if (file.empty() || !relaunch_handoff_local::isHandoffRecord(file)) return std::nullopt;
  std::optional<RelaunchHandoff> record = parseRelaunchHandoff(file);
  std::error_code ignored;
  // Only a file that passed the check is deleted, and only after parsing. A failed deletion does
  // not affect the record.
  fs::remove(file, ignored);
  return record;
}

bool waitForParentExit(std::uint32_t processId, std::uint32_t milliseconds) {
  if (processId == 0) return true;
  const auto deadline = platform::steadyNow() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // The state is checked before the deadline, so a time of 0 still gives one look. With 50 ms
    // the checks fall at about 0, 20, 40 and 60 ms, and the last one gives up. The steady clock
    // keeps clock changes from stretching the wait.
    if (platform::queryProcess(processId) != platform::ProcessState::running) return true;
    if (platform::steadyNow() >= deadline) return false;
    platform::passTime(std::chrono::milliseconds(20));
  }
}

std::optional<RelaunchHandoff>& pendingRelaunchHandoff() {
  // Created empty on the first call; callers set and clear this one object through the reference.
  static std::optional<RelaunchHandoff> pending;
  return pending;
}
