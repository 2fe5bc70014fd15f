/*
 * Detects presents that are queued but don't reach the screen, and decides when to log a stall,
 * ask for recovery or ask for a dump of the present log. Each sample compares the newest and the
 * shown present numbers: movement of the shown one clears the stall, a standstill with presents
 * pending runs a timer, and past the thresholds attempts follow at growing intervals. The results
 * are handed back in a Step for the caller to act on. readSettings sets the thresholds and clears
 * the stall state; a time of -1 means not set.
 */
#include "renderer/present_watch.h"

#include <algorithm>
#include <cmath>

#include "platform/environment.h"
#include "platform/text.h"

namespace {
namespace present_watch_local {

std::int64_t envInteger(const std::string& text) {
  const platform::IntParse parsed = platform::parseIntPrefix(text);
  // Text that is not a number counts as 0, the same as writing 0.
  return parsed.status == platform::ParseStatus::invalid ? 0 : parsed.value;
}

}  // namespace present_watch_local
}  // namespace

std::vector<std::string> PresentWatch::readSettings() {
  std::vector<std::string> lines;
  const std::string modeText = platform::environmentString("HALVANE_PRESENT_WATCH", 8);
  if (!modeText.empty()) {
    // Mode 2 is the default and the one mode in which sample asks for recovery, so only the other
    // modes are announced.
    mode = static_cast<std::int32_t>(std::clamp<std::int64_t>(present_watch_local::envInteger(modeText), 0, 2));
    if (mode != 2) lines.push_back(std::string("PRESENT WATCH mode=") + (mode == 0 ? "off" : "log"));
  } else {
    mode = 2;
  }
  const std::string gapText = platform::environmentString("HALVANE_PRESENT_WATCH_IDLE_GAP_MS", 16);
  if (!gapText.empty()) {
    // A gap of 0, or a negative one raised to 0, turns off the idle-gap test in sample.
    const std::int64_t gap = std::max<std::int64_t>(present_watch_local::envInteger(gapText), 0);
    idleGapMs = static_cast<double>(gap);
    lines.push_back("PRESENT WATCH idle_gap_ms=" + platform::formatInt(gap));
  } else {
    idleGapMs = 1000.0;
  }
  minUnshownMs = 150.0;
  minPending = 2;
  backoffBaseMs = 250.0;
  backoffLimitMs = 4000.0;
  baselineSet = stallReported = false;
  baselineShown = 0;
  stallStartMs = nextAttemptMs = lastVisibleMs = -1.0;
  attempts = 0;
  return lines;
}

bool PresentWatch::displayRefreshing(double nowMs, const RefreshQuery& query) {
  // The answer is reused for 100 ms. Queries closer together could find the same count on a
  // running display and take it for stopped.
  if (lastQueryMs != -1.0 && nowMs - lastQueryMs < 100.0) return lastAnswer;
  if (!query) return true;
  const std::optional<std::uint64_t> count = query();
  bool answer = false;
  if (count) {
    // The first count has nothing to compare with and passes as refreshing. A failed query answers
    // false and leaves the last count for the next comparison.
    answer = !refreshQueried || *count != lastRefreshCount;
    refreshQueried = true;
    lastRefreshCount = *count;
  }
  lastQueryMs = nowMs;
  lastAnswer = answer;
  return answer;
}

PresentWatch::Step PresentWatch::sample(double nowMs, bool visible, bool refreshing, std::uint32_t newest,
                                        std::uint32_t shown, bool valid, bool composition, bool frameGeneration,
                                        bool stallReportTaken) {
  Step step;
  const char* modeName = composition ? "composition" : "window";
  if (!visible) {
    baselineSet = stallReported = false;
    stallStartMs = nextAttemptMs = lastVisibleMs = -1.0;
    attempts = 0;
    return step;
  }
  // This must be worked out before lastVisibleMs is overwritten. Samples that are not valid also
  // update that time, so they don't look like an idle gap.
  const bool resumedAfterGap = idleGapMs > 0.0 && lastVisibleMs != -1.0 && nowMs - lastVisibleMs >= idleGapMs;
  lastVisibleMs = nowMs;
  if (!valid) return step;

  // Unsigned subtraction stays right when the counter wraps: newest 1 and shown 4294967295 give 2.
  // A shown number ahead of newest gives a huge difference, which is taken as nothing pending.
  std::uint32_t pending = newest - shown;
  if (pending > (1u << 30)) pending = 0;

  if (!baselineSet || shown != baselineShown) {
    // The old stall's values are saved before the reset below, because the recovery line still
    // needs them.
    const bool wasReported = stallReported;
    const double sinceStall = stallStartMs != -1.0 ? nowMs - stallStartMs : 0.0;
    const std::int32_t attemptsMade = attempts;
    baselineSet = true;
    baselineShown = shown;
    stallStartMs = pending > 0 ? nowMs : -1.0;
    stallReported = false;
    attempts = 0;
    nextAttemptMs = -1.0;
    if (wasReported) {
      step.lines.push_back("PRESENT RECOVERED after_ms=" + platform::formatInt(static_cast<std::int64_t>(sinceStall)) +
                           " attempts=" + platform::formatInt(attemptsMade) +
                           " shown_present=" + platform::formatUInt(shown) +
                           " newest_present=" + platform::formatUInt(newest) + " mode=" + modeName);
    }
    return step;
  }
  if (pending == 0) {
    stallStartMs = -1.0;
    return step;
  }
  // Time in which nobody sampled says nothing about the display, so after an idle gap the timer
  // starts again from now.
  if (stallStartMs == -1.0 || resumedAfterGap) {
    stallStartMs = nowMs;
    return step;
  }
  const double unshown = nowMs - stallStartMs;
  // A short wait or a single pending present is normal queueing, so both thresholds must be met.
  if (unshown < minUnshownMs || pending < minPending) return step;
  const bool firstReport = !stallReported;
  stallReported = true;

  std::int32_t attempt = 0;
  bool recover = false;
  // Attempts wait for a refreshing display. If it is not refreshing, the first report still goes
  // out, with attempt 0.
  if (refreshing && (nextAttemptMs == -1.0 || nowMs >= nextAttemptMs)) {
    attempt = ++attempts;
    // The pause doubles from 250 ms up to the limit: 250, 500, 1000, 2000, then 4000. Capping the
    // exponent keeps the factor small however long the stall lasts.
    const double factor = std::ldexp(1.0, std::min(attempt - 1, 10));
    nextAttemptMs = nowMs + std::min(factor * backoffBaseMs, backoffLimitMs);
    recover = mode == 2;
  } else if (!firstReport) {
    return step;
  }
  // Attempts 0 to 3 are logged and then each tenth, so a long stall doesn't flood the log.
  // Attempts 4 to 9 still ask for recovery in mode 2.
  if (attempt <= 3 || attempt % 10 == 0) {
    step.lines.push_back("PRESENT STALL shown_present=" + platform::formatUInt(shown) +
                         " newest_present=" + platform::formatUInt(newest) +
                         " pending=" + platform::formatUInt(pending) +
                         " unshown_ms=" + platform::formatInt(static_cast<std::int64_t>(unshown)) +
                         " display_refreshing=" + (refreshing ? "1" : "0") + " mode=" + modeName +
                         " fg=" + (frameGeneration ? "1" : "0") + " attempt=" + platform::formatInt(attempt) +
                         " recover=" + (recover ? "yes" : "no"));
  }
  if (recover) step.recoverAttempt = attempt;
  // With steady refreshing, attempts fall at about 150, 400, 900 and 1900 ms, so the fourth is the
  // first to ask for the dump. Later attempts ask again until the caller says the report was
  // taken.
  if (refreshing && unshown >= 1500.0 && !stallReportTaken) step.dumpPresentLog = true;
  return step;
}
