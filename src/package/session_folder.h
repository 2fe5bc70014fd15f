#pragma once

// The process-wide session state: the process temp folder with its owner file, the user's own temp
// root, and the once-flags of the data-location step and of the exit clean-up.
//
// The process temp folder is a folder of this process alone ("<pid>-<ticks in hex>") in the cache
// root's "temp" folder, or in "Halvane-temp" of the user temp root. Its ".owner" file holds the
// process id and stays open, under an exclusive lock, for the whole run: a sweeper that cannot take
// that lock knows that the owner still runs.

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/files.h"

namespace player {

struct SessionState {
  std::mutex mutex;
  std::filesystem::path processTempFolder;
  std::filesystem::path userTempRoot;
  platform::File ownerFile;
  bool dataLocationsInitialised = false;
  bool cleaned = false;
};

SessionState& sessionState();

// The process temp folder, created on the first call; later calls return the same path.
std::filesystem::path createSessionFolder();

// Deletes the process temp folder once; safe from any exit path, also more than once.
void cleanupSessionAtExit();

// The player's folder in the user temp folder, "Halvane Player", made private (mode 0700): it must be
// this user's alone. One that another user owns, that others can write or that is a link (as in a
// TMPDIR shared by every user) is passed over for the same folder in the private user temp folder.
// When neither can be had, the first path.
std::filesystem::path privatePlayerTempFolder(const std::filesystem::path& userTemp);

// The default session folder of a run: instance in the player's private temp folder (above).
std::filesystem::path defaultRunSessionFolder(const std::filesystem::path& userTemp, const std::string& instance);

// The run's session folder (named by the instance id, or --session-dir): created with all missing
// parents at start (failures ignored), and removed at exit only when it exists and is empty.
void createRunSessionFolder(const std::filesystem::path& folder);
void removeRunSessionFolderIfEmpty(const std::filesystem::path& folder);

// Name of a process temp folder: process id in decimal, "-", the tick count in lower-case hex.
std::string processTempFolderName(unsigned long pid, unsigned long long ticks);

// Puts the session state back to its initial form (closing the owner file) without deleting
// anything: for tests that need a second start inside one process.
void resetSessionStateForTesting();

}  // namespace player
