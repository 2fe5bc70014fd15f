#pragma once

// What a hidden run of the player says of its frames: the sample counts of its status lines, the
// screenshots it took and how many samples each holds. A run that needs a picture of a given number
// of samples takes a screenshot every second of its script and is stopped (ProgramRunOptions::stopWhen)
// once one holds enough, whatever the machine's speed.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/log_fields.h"

namespace testsupport {

// The last "PLAYER STATUS" line before a position of the output (all of it by default), or "".
inline std::string lastStatusLine(const std::string& out, std::size_t position = std::string::npos) {
  const std::size_t line = out.rfind("PLAYER STATUS ", position);
  if (line == std::string::npos) return {};
  return out.substr(line, out.find('\n', line) - line);
}

// The samples= of the last status line before a position of the output (0 when there is none).
inline double samplesBefore(const std::string& out, std::size_t position = std::string::npos) {
  const std::string line = lastStatusLine(out, position);
  return line.empty() ? 0.0 : std::strtod(logField(line, "samples").c_str(), nullptr);
}

// A screenshot the player logged, with the samples of the status line before it: a lower bound of what
// the picture holds, since the accumulation only grows while the view rests.
struct LoggedShot {
  std::filesystem::path path;
  double samples = 0.0;
};

// The screenshots the player logged after a position of the output, in order.
inline std::vector<LoggedShot> loggedShots(const std::string& out, std::size_t from = 0) {
  std::vector<LoggedShot> shots;
  const std::string tag = "PLAYER SCREENSHOT /";
  for (std::size_t p = out.find(tag, from); p != std::string::npos; p = out.find(tag, p + 1)) {
    const std::size_t end = out.find('\n', p);
    if (end == std::string::npos) break;
    const std::size_t path = p + tag.size() - 1;
    shots.push_back({out.substr(path, end - path), samplesBefore(out, p)});
  }
  return shots;
}

// The first screenshot after a position of the output that holds at least this many samples, once the
// run has taken it.
inline std::optional<LoggedShot> firstShotWith(const std::string& out, double samples, std::size_t from = 0) {
  for (const LoggedShot& shot : loggedShots(out, from)) {
    if (shot.samples >= samples) return shot;
  }
  return std::nullopt;
}

// Script lines that take a screenshot named <prefix>-<k>.png every second of the script's clock from
// `first` seconds on, `count` of them: a run stopped once the screenshot it needs is there ends long
// before the last.
inline std::string screenshotEverySecond(int first, int count, const std::string& prefix = "shot") {
  std::string lines;
  for (int k = 0; k < count; ++k) {
    lines += std::to_string(first + k) + ".0 screenshot " + prefix + "-" + std::to_string(k + 1) + ".png\n";
  }
  return lines;
}

// A stop condition: a status line has counted at least this many samples and, when given, a text is
// logged.
inline std::function<bool(const std::string&)> stopAtSamples(double samples, std::string alsoLogged = {}) {
  return [samples, alsoLogged](const std::string& out) {
    return samplesBefore(out) >= samples && (alsoLogged.empty() || out.find(alsoLogged) != std::string::npos);
  };
}

// The frames a run kept in its capture folder (not a file that a stopped run left half-made), in order.
inline std::vector<std::filesystem::path> keptFrames(const std::filesystem::path& frames) {
  std::vector<std::filesystem::path> kept;
  if (!std::filesystem::is_directory(frames)) return kept;
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(frames)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("frame-") && name.ends_with(".png")) kept.push_back(e.path());
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace testsupport
