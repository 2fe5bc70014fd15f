#pragma once

// Calendar time in the user's time zone.

#include <chrono>

namespace platform {

struct CalendarTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The local calendar time of the moment (the process time zone).
CalendarTime localCalendarTime(std::chrono::system_clock::time_point moment);

}  // namespace platform
