#pragma once

// The program log as the lower layers write it: whole lines on the standard output stream, each
// written with one call and flushed, so lines of different threads never mix. Tests can capture them.

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Writes the line and a line feed.
void writeLogLine(std::string_view line);

// Writes the line and a line feed to the standard error stream.
void writeErrorLine(std::string_view line);

// Sends every line (of both streams) to the sink instead of the standard output (an empty function restores it).
void setLogSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace platform
