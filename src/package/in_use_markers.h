#pragma once

// Markers of running processes on shared data: session folders with "k3-session.json" and
// ".halvane-in-use-*" files naming a process by id and start time, owner files of process temp
// folders held under a lock, and the scan for other programs of the product line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/files.h"

namespace k3pkg {

inline constexpr std::string_view kInUsePrefix = ".halvane-in-use-";
inline constexpr std::string_view kSessionMarkerName = "k3-session.json";

bool isInUseFileName(std::string_view name);

struct InUseRecord {
  std::optional<std::uint64_t> pid;
  std::optional<std::uint64_t> started;
};
// The "pid=" and "started=" values of an in-use file's text (the last line of each key counts).
InUseRecord parseInUseFile(std::string_view text);

bool isFolderInUse(const std::filesystem::path& folder);
bool isAnotherInstanceRunning();

// The owner-file rule: the folder's owner has ended when its ".owner" lock can be taken without
// waiting. Returns the locked owner file (to be held while the folder is deleted), or nothing while
// the owner lives or the file cannot be opened.
std::optional<platform::File> claimEndedOwner(const std::filesystem::path& ownerFile);

}  // namespace k3pkg
