#pragma once

// The log lines written while a LogLines lives (one at a time: it takes the log's test sink).

#include <string>
#include <vector>

#include "platform/log_line.h"

namespace test_support {

class LogLines {
 public:
  LogLines() {
    platform::setLogSinkForTesting([this](const std::string& line) { lines_.push_back(line); });
  }
  ~LogLines() { platform::setLogSinkForTesting(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // The lines that begin with start.
  int count(const std::string& start) const {
    int n = 0;
    for (const std::string& l : lines_) n += l.rfind(start, 0) == 0 ? 1 : 0;
    return n;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace test_support
