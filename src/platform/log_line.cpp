#include "platform/log_line.h"

#include <iostream>
#include <mutex>

namespace platform {
namespace {
namespace log_line_local {
// Never destroyed: lines may still be written by background threads while the process exits.
std::mutex& logMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void(const std::string&)>& logSink() {
  static auto* sink = new std::function<void(const std::string&)>;
  return *sink;
}

// One line to the test sink when one is set, else to the stream (the standard output stream is where the
// run's log file receives it too).
void writeLine(std::string_view line, std::ostream& stream) {
  std::string text(line);
  std::lock_guard lock(logMutex());
  if (logSink()) {
    logSink()(text);
    return;
  }
  text.push_back('\n');
  stream << text << std::flush;
}
}  // namespace log_line_local
}  // namespace

void writeLogLine(std::string_view line) { log_line_local::writeLine(line, std::cout); }

void writeErrorLine(std::string_view line) { log_line_local::writeLine(line, std::cerr); }

void setLogSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(log_line_local::logMutex());
  log_line_local::logSink() = std::move(sink);
}

}  // namespace platform
