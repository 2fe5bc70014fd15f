/*
 * Turns a clock moment into local calendar fields through localtime_r, which fills a caller-owned
 * struct; if conversion fails, the default 1970-01-01 00:00:00 is returned.
 */
#include "platform/local_time.h"

#include <ctime>

namespace platform {

CalendarTime localCalendarTime(std::chrono::system_clock::time_point moment) {
  const std::time_t t = std::chrono::system_clock::to_time_t(moment);
  std::tm parts{};
  CalendarTime out;
  if (::localtime_r(&t, &parts) == nullptr) return out;
  out.year = parts.tm_year + 1900;
  out.month = parts.tm_mon + 1;
  out.day = parts.tm_mday;
  out.hour = parts.tm_hour;
  out.minute = parts.tm_min;
  out.second = parts.tm_sec;
  return out;
}

}  // namespace platform
