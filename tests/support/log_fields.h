#pragma once

// Reading the key=value fields of the program's log lines in tests.

#include <string>

namespace testsupport {

// The value of key=value in a log line (up to the next space), or "(missing)".
inline std::string logField(const std::string& line, const std::string& key) {
  const std::string needle = " " + key + "=";
  const std::size_t at = line.find(needle);
  if (at == std::string::npos) return "(missing)";
  const std::size_t start = at + needle.size();
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace testsupport
