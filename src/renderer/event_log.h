#pragma once

// The run's event log: one JSON object per line in "<instance>.events.jsonl", written by the player
// itself. Every line carries "ts" (UTC time), "t" (seconds since the log was made), "instance" and
// "event", then the event's own fields in their order.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace player {

// One field of an event line.
struct EventField {
  std::string key;
  std::string value;    // as it will appear, before escaping
  bool quoted = false;  // true: written as a JSON string; false: written as it stands

  // A whole number in decimal.
  static EventField fromInt(std::string key, std::int64_t value);
  // "%.6g"; NaN and infinities give null.
  static EventField fromNumber(std::string key, double value);
  // true or false.
  static EventField fromBool(std::string key, bool value);
  // A user-facing text (quoted).
  static EventField fromText(std::string key, std::string_view text);
  // A UTF-8 text taken as it is (quoted).
  static EventField fromUtf8(std::string key, std::string_view text);
};

class EventLog {
 public:
  // Takes the start time, the origin of every "t" value.
  EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Keeps the instance id, creates the file's folder with its parents and opens the file for
  // appending. A file that cannot be opened leaves the log closed (events are then dropped); a folder
  // that cannot be created throws std::filesystem::filesystem_error ("create_directories").
  void open(const std::filesystem::path& path, std::string instance);
  bool isOpen() const;
  void close();

 private:
  friend void writeEvent(EventLog& log, std::string_view name, const std::vector<EventField>& fields);

  mutable std::mutex mutex_;
  platform::File file_;
  std::chrono::steady_clock::time_point start_;
  std::string instance_;
};

// Appends one line with the event and its fields; does nothing while the log is not open (or is null).
void writeEvent(EventLog& log, std::string_view name, const std::vector<EventField>& fields);
void writeEvent(EventLog* log, std::string_view name, const std::vector<EventField>& fields);

// The text as the inside of a JSON string: malformed UTF-8 becomes U+FFFD, then tab, line feed,
// carriage return, double quote and backslash are escaped, and any other byte below 32 as \u00XX.
std::string jsonEscape(std::string_view text);

}  // namespace player
