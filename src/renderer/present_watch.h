#pragma once

// The present watch: notices presented frames that stop reaching the screen while the display keeps
// refreshing, logs the stall ("PRESENT STALL ..."), asks for recovery attempts at growing intervals
// (250, 500, 1000, 2000, then every 4000 ms) and logs the recovery ("PRESENT RECOVERED ...").
// The watch is plain state fed with the time and the window's and display's answers; the renderer
// runs the attempts and writes the present log (Renderer::watchPresent).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct PresentWatch {
  // What one sample asks the renderer to do.
  struct Step {
    std::vector<std::string> lines;  // log lines, in order
    std::int32_t recoverAttempt = 0;  // above 0: run this recovery attempt (after the lines)
    bool dumpPresentLog = false;      // write the present log and take the stall report
  };
  // The compositor's answer: its refresh count, nothing when the query failed.
  using RefreshQuery = std::function<std::optional<std::uint64_t>()>;

  std::int32_t mode = -1;  // -1 not read yet, 0 off, 1 log only, 2 log and recover
  double minUnshownMs = 150.0;
  std::uint32_t minPending = 2;
  double backoffBaseMs = 250.0;
  double backoffLimitMs = 4000.0;
  double idleGapMs = 1000.0;
  bool baselineSet = false;
  bool stallReported = false;
  std::uint32_t baselineShown = 0;
  double stallStartMs = -1.0;
  double nextAttemptMs = -1.0;
  double lastVisibleMs = -1.0;
  std::int32_t attempts = 0;
  std::uint64_t lastRefreshCount = 0;
  double lastQueryMs = -1.0;
  bool lastAnswer = true;
  bool refreshQueried = false;

  // Reads HALVANE_PRESENT_WATCH and HALVANE_PRESENT_WATCH_IDLE_GAP_MS and resets the state; returns
  // the lines to log.
  std::vector<std::string> readSettings();
  // Whether the display is refreshing: the cached answer when the last query is under 100 ms old,
  // else a new query (no query function: refreshing, nothing cached).
  bool displayRefreshing(double nowMs, const RefreshQuery& query);
  // One sample after a present (the watch is on and there is a window). composition and
  // frameGeneration only name the mode in the lines; stallReportTaken: the present log was taken.
  Step sample(double nowMs, bool visible, bool refreshing, std::uint32_t newest, std::uint32_t shown, bool valid,
              bool composition, bool frameGeneration, bool stallReportTaken);
};
