#pragma once

// Reading the key=value fields of the program's log lines in tests.

#include <string>
#include <vector>

namespace testsupport {

// The value of key=value in a log line (up to the next space), or "(missing)".
inline std::string logField(const std::string& line, const std::string& key) {
  const std::string needle = " " + key + "=";
  const std::size_t at = line.find(needle);
  if (at == std::string::npos) return "(missing)";
  const std::size_t start = at + needle.size();
  return line.substr(start, line.find(' ', start) - start);
}

// The first of the whole lines (each given without its line end) that is not in the log after the ones
// before it, or an empty text when all are there in that order. Other lines may stand between them.
inline std::string firstLineOutOfOrder(const std::string& log, const std::vector<std::string>& lines) {
  std::size_t from = 0;
  for (const std::string& line : lines) {
    std::size_t at = from;
    for (;;) {
      at = log.find(line + "\n", at);
      if (at == std::string::npos) return line;
      if (at == 0 || log[at - 1] == '\n') break;
      ++at;
    }
    from = at + line.size() + 1;
  }
  return {};
}

}  // namespace testsupport
