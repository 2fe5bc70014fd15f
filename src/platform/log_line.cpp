#include "platform/log_line.h"

#include <iostream>
#include <mutex>

namespace platform {
namespace {
// Never destroyed: lines may still be written by background threads while the process exits.
std::mutex& logMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void(const std::string&)>& logSink() {
  static auto* sink = new std::function<void(const std::string&)>;
  return *sink;
}
}  // namespace

void writeLogLine(std::string_view line) {
  std::string text(line);
  std::lock_guard lock(logMutex());
  if (logSink()) {
    logSink()(text);
    return;
  }
  // Through the standard output stream, so that the run's log file receives the line too.
  text.push_back('\n');
  std::cout << text << std::flush;
}

void writeErrorLine(std::string_view line) {
  std::string text(line);
  std::lock_guard lock(logMutex());
  if (logSink()) {
    logSink()(text);
    return;
  }
  text.push_back('\n');
  std::cerr << text << std::flush;
}

void setLogSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace platform
