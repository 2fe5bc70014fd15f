#pragma once

// The resolution governor: while the view moves it steps the trace size (and at its lowest steps the
// path depth) down when frames are slower than the target rate, and back up after a while with
// headroom. Times are milliseconds since the renderer was made; the caller passes them in.

#include <array>
#include <cstdint>
#include <string>

#include "gpu/adaptive_settings.h"

struct GovernorRecord {
  double minChangeIntervalMs = 400.0;
  double holdUpMs = 1000.0;
  double holdUpBelowFloorMs = 300.0;
  AdaptiveSettings settings;
  std::uint32_t step = 0;
  std::uint32_t maxStep = 7;
  std::uint32_t slowFrames = 0;
  std::uint32_t changes = 0;
  std::uint32_t longDrops = 0;
  std::uint32_t longFrames = 0;
  std::uint32_t skipped = 0;
  std::array<std::uint32_t, 8> list{0, 1, 2, 3, 4, 5, 6, 7};
  std::uint32_t count = 8;
  float floor = 0.0f;
  double headroomStart = -1.0;
  double lastChange = -1e9;
  double lastFrame = 0.0;
  double cost = 0.0;
  std::array<double, 3> history{};
  std::uint32_t historyCount = 0;
  float floorRatio = 0.0f;
};

// The table scale and depth cap of a step (0..7).
float governorTableScale(std::uint32_t step);
std::uint32_t governorDepthCap(std::uint32_t step);
// max(table scale, floor).
float governorEffectiveScale(const GovernorRecord& g, std::uint32_t step);
// The position in the list of the last entry not above the current step; 0 when none.
std::uint32_t governorPosition(const GovernorRecord& g);
// Rebuilds the list for the floor (steps 0..max step, dropping steps that look like the one before)
// and moves the step to the last entry not above it.
void governorRebuildList(GovernorRecord& g);
// A floor proposed for this frame (0..1); rebuilds the list when it moved by 0.0001 or more.
void governorApplyFloor(GovernorRecord& g, float proposed);

// One frame's step: moving = a governed-moving frame, frameMs the frame's CPU time, nowMs the time,
// skip = a one-off frame. Returns true when the step changed and then sets logLine to its
// "FRAME GUARD moving ..." line.
bool governorFrameStep(GovernorRecord& g, bool enabled, bool moving, double frameMs, double nowMs, bool skip,
                       std::string& logLine);
// Adds a full-scale frame time to the cost history (median of the last three once three exist).
void governorRecordCost(GovernorRecord& g, double frameMs);
// On the first governed-moving frame: the entry whose estimated cost fits the budget.
void governorFitCost(GovernorRecord& g, double nowMs);
