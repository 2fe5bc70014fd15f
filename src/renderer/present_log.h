#pragma once

// The log of the last 32 presents and the stale-present test of the pose check: a present is stale
// when the image it shows is older than the camera (its content generation is below the camera
// generation).

#include <array>
#include <cstdint>
#include <string>

struct PresentPose {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  float t = 1.0f;
};

struct PresentLog {
  struct Entry {
    double timeMs = 0.0;
    const char* what = "";
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    float t = 1.0f;
    std::uint64_t camera = 0;
  };
  static constexpr std::size_t kEntries = 32;

  std::array<Entry, kEntries> entries{};
  std::uint64_t written = 0;
  std::uint64_t staleTotal = 0;
  std::uint64_t staleRun = 0;
  double windowStartMs = 0.0;
  double runStartMs = 0.0;
  std::int32_t messagesInWindow = 0;

  // Records one present; true when it is stale. The message holds the "PRESENT STALE ..." line, or is
  // empty when more than limit lines fell into the current 1000 ms window.
  bool record(double nowMs, const char* what, const PresentPose& pose, std::uint64_t camera, double cameraChangeMs,
              std::string& message, std::int32_t limit);
  // The last (at most 32) entries, oldest first, one "PRESENT LOG ..." line each, each ending in "\n".
  std::string dump(double nowMs) const;
};

// The content a pose shows: from while a cross-fade from an older content is under way, else to.
std::uint64_t poseContent(std::uint64_t from, std::uint64_t to, float t);
