#include "platform/log_line.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& logSink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}
}  // namespace

void writeLogLine(std::string_view line) {
  std::string text(line);
  std::lock_guard lock(logMutex());
  if (logSink()) {
    logSink()(text);
    return;
  }
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void setLogSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace platform
