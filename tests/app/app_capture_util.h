#pragma once

// Runs a piece of the application with its standard output captured and an event log of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "renderer/event_log.h"
#include "app/log_files_util.h"

namespace app_capture {

struct Captured {
  std::string out;
  std::vector<std::string> events;  // the event log's lines

  // The events' names, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const std::string& line : events) {
      const std::size_t at = line.find("\"event\":\"");
      if (at != std::string::npos) result.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
    }
    return result;
  }
};

// Runs body(EventLog*) with the standard output captured and an event log in dir.
template <typename Body>
Captured capture(const std::filesystem::path& dir, Body&& body) {
  const std::filesystem::path eventsFile = dir / "events.jsonl";
  std::error_code ignored;
  std::filesystem::remove(eventsFile, ignored);
  player::EventLog events;
  events.open(eventsFile, "test");
  testing::internal::CaptureStdout();
  body(&events);
  Captured c;
  c.out = testing::internal::GetCapturedStdout();
  events.close();
  c.events = log_files_test::splitLines(log_files_test::readBytes(eventsFile));
  return c;
}

}  // namespace app_capture
