#pragma once

// The updater's log: every line goes to the program's main log as "UPDATE <text>" and, once a path
// is set, to update.log with the local time in front. One process-wide lock serialises all of it.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace halvane_update {

// update.log is started again when it has grown beyond this size.
inline constexpr std::uint64_t kUpdateLogLimit = 1048576;

// Writes one line; callable from any thread; never fails. Control characters in the text (line breaks
// of texts that came from the network among them) become blanks, so one call is always one line.
void appendLog(std::string_view text);

// Sets the update.log path; a path that is not absolute clears it (lines then reach the main log only).
void setLogPath(const std::filesystem::path& path);

}  // namespace halvane_update
