#include "update/update_log.h"

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace halvane_update {

namespace fs = std::filesystem;

namespace {
namespace update_log_local {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path& logPath() {
  static fs::path path;
  return path;
}

// "YYYY-MM-DD hh:mm:ss " in local time.
std::string localStamp() {
  const platform::CalendarTime t = platform::localCalendarTime(platform::systemNow());
  return platform::formatIntPadded(t.year, 4) + "-" + platform::formatIntPadded(t.month, 2) + "-" +
         platform::formatIntPadded(t.day, 2) + " " + platform::formatIntPadded(t.hour, 2) + ":" +
         platform::formatIntPadded(t.minute, 2) + ":" + platform::formatIntPadded(t.second, 2) + " ";
}

// Lines go only into a regular file of our own at the path: a link planted there (or anything else
// that is not a regular file) is deleted like a log grown too large, never written through.
void appendToFile(const fs::path& path, const std::string& line) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (!error && status.type() != fs::file_type::not_found) {
    const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path, error) : 0;
    if (error || !fs::is_regular_file(status) || size > kUpdateLogLimit) fs::remove(path, error);
  }
  int openError = 0;
  std::optional<platform::File> file =
      platform::File::tryOpen(path, platform::File::Mode::appendOwn, openError, 0644);
  if (!file) return;
  try {
    file->write(line);
  } catch (const std::exception&) {
    // An unwritable log loses the line.
  }
}

}  // namespace update_log_local
}  // namespace

void appendLog(std::string_view text) {
  try {
    const std::string safe = platform::logSafe(text);
    std::lock_guard lock(update_log_local::logMutex());
    platform::writeLogLine("UPDATE " + safe);
    if (!update_log_local::logPath().empty()) update_log_local::appendToFile(update_log_local::logPath(), update_log_local::localStamp() + safe + "\n");
  } catch (...) {
    // The log never fails its caller.
  }
}

void setLogPath(const fs::path& path) {
  std::lock_guard lock(update_log_local::logMutex());
  if (path.is_absolute()) update_log_local::logPath() = path;
  else update_log_local::logPath().clear();
}

}  // namespace halvane_update
