/*
 * Turns events into single JSON lines and appends them to a file. The field factories convert each
 * value to text up front and record whether it needs quotes. writeEvent then joins the fields into
 * one line and passes keys, names and quoted values through jsonEscape. Opening, closing, querying
 * and writing share one mutex, so lines from different threads do not mix. A failed write is
 * absorbed rather than passed to the caller.
 */
#include "renderer/event_log.h"

#include <cmath>
#include <optional>
#include <system_error>

#include "platform/clock.h"
#include "platform/text.h"

namespace player {

namespace fs = std::filesystem;

EventField EventField::fromInt(std::string key, std::int64_t value) {
  return EventField{std::move(key), platform::formatInt(value), false};
}

// JSON has no token for NaN or infinity, so the unquoted null keeps the line parsable.
EventField EventField::fromNumber(std::string key, double value) {
  return EventField{std::move(key), std::isfinite(value) ? platform::formatGeneral(value, 6) : "null", false};
}

EventField EventField::fromBool(std::string key, bool value) {
  return EventField{std::move(key), value ? "true" : "false", false};
}

EventField EventField::fromText(std::string key, std::string_view text) {
  return EventField{std::move(key), std::string(text), true};
}

EventField EventField::fromUtf8(std::string key, std::string_view text) {
  return EventField{std::move(key), std::string(text), true};
}

// The repair runs first, so the loop can go byte by byte: every byte of a multi-byte UTF-8
// sequence is 0x80 or above and passes through unchanged.
std::string jsonEscape(std::string_view text) {
  const std::string valid = platform::repairUtf8(text);
  std::string out;
  out.reserve(valid.size() + 8);
  for (const char c : valid) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // Without the cast, a signed char would make bytes from 0x80 up negative, and they would
        // be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u";
          out += platform::formatHex(static_cast<unsigned char>(c), 4);
        } else {
          out += c;
        }
    }
  }
  return out;
}

EventLog::EventLog() : start_(platform::steadyNow()) {}

// The previous file is closed before anything can fail, so a failed open never leaves events going
// to the old file. start_ is not reset, so "t" keeps counting across a reopen.
void EventLog::open(const fs::path& path, std::string instance) {
  std::lock_guard lock(mutex_);
  instance_ = std::move(instance);
  file_.close();
  const fs::path folder = path.parent_path();
  if (!folder.empty()) platform::createDirectoriesOrThrow(folder);
  int error = 0;
  if (auto file = platform::File::tryOpen(path, platform::File::Mode::append, error)) {
    platform::holdOpen(*file);
    file_ = std::move(*file);
  }
}

bool EventLog::isOpen() const {
  std::lock_guard lock(mutex_);
  return file_.isOpen();
}

void EventLog::close() {
  std::lock_guard lock(mutex_);
  file_.close();
}

namespace {
namespace event_log_local {

void appendString(std::string& line, std::string_view text) {
  line += '"';
  line += jsonEscape(text);
  line += '"';
}

// "2026-12-14T05:50:51.123Z"
std::string utcTimestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Day and time of day both derive from the same floored value, so the remainder stays within 0
  // to 24 hours and the fields agree at midnight. A time ending in 51.1239 s prints as 51.123.
  const auto ms = floor<milliseconds>(now);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  std::string ts;
  ts += platform::formatIntPadded(static_cast<int>(date.year()), 4);
  ts += '-';
  ts += platform::formatIntPadded(static_cast<unsigned>(date.month()), 2);
  ts += '-';
  ts += platform::formatIntPadded(static_cast<unsigned>(date.day()), 2);
  ts += 'T';
  ts += platform::formatIntPadded(time.hours().count(), 2);
  ts += ':';
  ts += platform::formatIntPadded(time.minutes().count(), 2);
  ts += ':';
  ts += platform::formatIntPadded(time.seconds().count(), 2);
  ts += '.';
  ts += platform::formatIntPadded(time.subseconds().count(), 3);
  ts += 'Z';
  return ts;
}

}  // namespace event_log_local
}  // namespace

void writeEvent(EventLog& log, std::string_view name, const std::vector<EventField>& fields) {
  using namespace event_log_local;
  // Held from the open check to the end of any rollback, so the size taken below stays valid
  // against other writers in this log. The mutex is not recursive: calling log.isOpen() here would
  // lock it twice.
  std::lock_guard lock(log.mutex_);
  if (!log.file_.isOpen()) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow() - log.start_);
  std::string line = "{\"ts\":";
  appendString(line, utcTimestamp(platform::systemNow()));
  line += ",\"t\":";
  line += platform::formatFixed(static_cast<double>(elapsed.count()) / 1e9, 3);
  line += ",\"instance\":";
  appendString(line, log.instance_);
  line += ",\"event\":";
  appendString(line, name);
  for (const EventField& field : fields) {
    line += ',';
    appendString(line, field.key);
    line += ':';
    if (field.quoted) {
      appendString(line, field.value);
    } else {
      // Goes in unescaped, so an unquoted value must already be valid JSON, as those from fromInt,
      // fromNumber and fromBool are.
      line += field.value;
    }
  }
  line += "}\n";
  // Stays empty if the size cannot be read; the rollback is then skipped, since there is no known
  // length to return to.
  std::optional<std::uint64_t> before;
  try {
    before = log.file_.size();
  } catch (const platform::SystemError&) {
  }
  try {
    log.file_.write(line);
  } catch (const platform::SystemError&) {
    // A full disk or a failing file drops the event; the run goes on. A write that the disk cut
    // short leaves the start of the line, which the next event would run on from once space is
    // free again: the file goes back to its last whole line.
    if (before) {
      try {
        // With 1000 bytes before and 1040 after a failed write, the file is cut back to 1000. If
        // nothing was added, it is left alone.
        if (log.file_.size() > *before) log.file_.truncate(*before);
      } catch (const platform::SystemError&) {
      }
    }
  }
}

void writeEvent(EventLog* log, std::string_view name, const std::vector<EventField>& fields) {
  if (log) writeEvent(*log, name, fields);
}

}  // namespace player
