#pragma once

// Conditions over what a player run has written to its standard output so far, for
// ProgramRunOptions::stopWhen: a run that must reach some state waits for the log line that says so.
// A line counts once it is complete (its newline written).

#include <cstddef>
#include <string>

namespace testsupport {

// Where the first complete line that starts with start begins at or after from, or npos.
inline std::size_t completeLineAt(const std::string& out, const std::string& start, std::size_t from = 0) {
  for (std::size_t at = from; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) return std::string::npos;
    if (out.compare(at, start.size(), start) == 0 && end - at >= start.size()) return at;
    at = end + 1;
  }
  return std::string::npos;
}

inline bool hasCompleteLine(const std::string& out, const std::string& start, std::size_t from = 0) {
  return completeLineAt(out, start, from) != std::string::npos;
}

}  // namespace testsupport
