/*
 * Moves a position along a list of ladder steps held in a GovernorRecord, the state these
 * functions share and the caller owns. Applying a new floor rebuilds the list so that neighbouring
 * entries differ in effective scale or depth cap. governorFrameStep compares a moving frame's time
 * with the budget and changes step through moveTo, which stamps the time that later moves must
 * wait from. Full-scale frame times feed a median cost, from which governorFitCost picks an entry
 * without waiting for slow frames to add up.
 */
#include "renderer/resolution_governor.h"

#include <algorithm>
#include <cmath>

#include "platform/text.h"

float governorTableScale(std::uint32_t step) { return adaptiveLadder[std::min<std::uint32_t>(step, 7)].scale; }

std::uint32_t governorDepthCap(std::uint32_t step) {
  return static_cast<std::uint32_t>(adaptiveLadder[std::min<std::uint32_t>(step, 7)].bounceCut);
}

float governorEffectiveScale(const GovernorRecord& g, std::uint32_t step) {
  return std::max(governorTableScale(step), g.floor);
}

std::uint32_t governorPosition(const GovernorRecord& g) {
  std::uint32_t position = 0;
  for (std::uint32_t i = 0; i < g.count && i < g.list.size(); ++i) {
    if (g.list[i] <= g.step) position = i;
  }
  return position;
}

void governorRebuildList(GovernorRecord& g) {
  g.count = 0;
  const std::uint32_t last = std::min<std::uint32_t>(g.maxStep, 7);
  for (std::uint32_t step = 0; step <= last; ++step) {
    if (g.count > 0) {
      const std::uint32_t previous = g.list[g.count - 1];
      // A floor of 0.7 turns table scales 0.6 and 0.5 both into 0.7, so the second is dropped
      // unless its depth cap differs. Step 0 is always kept, which makes list[0] valid below.
      if (std::fabs(governorEffectiveScale(g, step) - governorEffectiveScale(g, previous)) < 0.0001f &&
          governorDepthCap(step) == governorDepthCap(previous)) {
        continue;
      }
    }
    g.list[g.count++] = step;
  }
  std::uint32_t chosen = g.list[0];
  for (std::uint32_t i = 0; i < g.count; ++i) {
    if (g.list[i] <= g.step) chosen = g.list[i];
  }
  g.step = chosen;
}

void governorApplyFloor(GovernorRecord& g, float proposed) {
  const float f = std::clamp(proposed, 0.0f, 1.0f);
  if (std::fabs(f - g.floor) < 0.0001f) return;
  g.floor = f;
  governorRebuildList(g);
}

namespace {
namespace resolution_governor_local {

bool moveTo(GovernorRecord& g, std::uint32_t step, double nowMs) {
  if (step == g.step) return false;
  g.step = step;
  ++g.changes;
  g.lastChange = nowMs;
  return true;
}

}  // namespace resolution_governor_local
}  // namespace

bool governorFrameStep(GovernorRecord& g, bool enabled, bool moving, double frameMs, double nowMs, bool skip,
                       std::string& logLine) {
  if (!enabled || !moving || !(frameMs > 0.0)) {
    g.slowFrames = 0;
    g.longFrames = 0;
    return false;
  }
  if (skip) {
    ++g.skipped;
    return false;
  }
  g.lastFrame = frameMs;
  const std::uint32_t p = governorPosition(g);
  const std::uint32_t last = g.count > 0 ? g.count - 1 : 0;
  bool changed = false;
  const auto finish = [&] {
    if (changed) {
      logLine = "FRAME GUARD moving frame_ms=" + platform::formatGeneral(frameMs) + " step=" +
                platform::formatUInt(g.step) + " scale=" + platform::formatGeneral(governorTableScale(g.step));
    }
    return changed;
  };
  // The first frame above 250 ms is still judged as an ordinary slow frame; a second in a row
  // jumps to the last entry without waiting for the change interval.
  if (frameMs > 250.0) {
    ++g.longFrames;
    if (g.longFrames >= 2 && p < last) {
      changed = resolution_governor_local::moveTo(g, g.list[last], nowMs);
      ++g.longDrops;
      g.slowFrames = 0;
      g.headroomStart = -1.0;
      return finish();
    }
    g.headroomStart = -1.0;
    if (g.longFrames >= 2) return finish();
  } else {
    g.longFrames = 0;
  }
  const double budget = 1000.0 / std::max(static_cast<double>(g.settings.targetFps), 1.0);
  const float s = governorEffectiveScale(g, g.step);
  if (frameMs > 1.15 * budget) {
    g.headroomStart = -1.0;
    ++g.slowFrames;
    if (g.slowFrames > 2 && nowMs - g.lastChange >= g.minChangeIntervalMs && p < last) {
      // Cost is taken to grow with the square of the scale. At 60 fps the budget is 16.7 ms, so a
      // 33.3 ms frame gives r = 0.707; at scale 1 a next entry of 0.75 is still too large and is
      // passed over.
      const double r = std::sqrt(budget / frameMs);
      std::uint32_t position = p + 1;
      if (p + 1 < last && r * s + 0.0001 < governorEffectiveScale(g, g.list[p + 1])) position = p + 2;
      changed = resolution_governor_local::moveTo(g, g.list[position], nowMs);
      g.slowFrames = 0;
    }
    return finish();
  }
  g.slowFrames = 0;
  if (p > 0) {
    const std::uint32_t q = g.list[p - 1];
    const double sq = governorEffectiveScale(g, q);
    // Going from scale 0.5 to 0.6 turns 9 ms into 13 ms, below 0.85 of a 16.7 ms budget. If the
    // step up also lifts the depth cap, the estimate becomes 16.2 ms and the climb waits.
    double estimate = sq * sq * frameMs / (static_cast<double>(s) * s);
    if (governorDepthCap(g.step) != 0 && governorDepthCap(q) == 0) estimate *= 1.25;
    const double hold = g.floor > 0.0f && governorTableScale(g.step) < g.floor - 0.0001f ? g.holdUpBelowFloorMs
                                                                                         : g.holdUpMs;
    if (estimate < 0.85 * budget) {
      if (g.headroomStart < 0.0) g.headroomStart = nowMs;
      if (nowMs - g.headroomStart >= hold && nowMs - g.lastChange >= g.minChangeIntervalMs) {
        changed = resolution_governor_local::moveTo(g, q, nowMs);
        // Restarting the clock makes each further climb earn a full hold of its own.
        g.headroomStart = nowMs;
      }
    } else {
      g.headroomStart = -1.0;
    }
  }
  return finish();
}

// The history is a ring of three, and the median ignores a single spike: 10, 40 and 11 give 11.
void governorRecordCost(GovernorRecord& g, double frameMs) {
  g.history[g.historyCount % 3] = frameMs;
  ++g.historyCount;
  if (g.historyCount < 3) {
    g.cost = frameMs;
    return;
  }
  std::array<double, 3> sorted = g.history;
  std::sort(sorted.begin(), sorted.end());
  g.cost = sorted[1];
}

void governorFitCost(GovernorRecord& g, double nowMs) {
  if (!(g.cost > 0.0)) return;
  const double budget = 1000.0 / std::max(static_cast<double>(g.settings.targetFps), 1.0);
  const double s = governorEffectiveScale(g, g.step);
  if (s * s * g.cost > 1.15 * budget) {
    std::uint32_t position = governorPosition(g);
    // The search starts at the current entry and stops at the first that fits, or at the last
    // entry when none does.
    while (position + 1 < g.count) {
      const double next = governorEffectiveScale(g, g.list[position]);
      if (!(budget < next * next * g.cost)) break;
      ++position;
    }
    resolution_governor_local::moveTo(g, g.list[position], nowMs);
  }
  g.slowFrames = 0;
  g.headroomStart = -1.0;
}
