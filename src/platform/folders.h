#pragma once

// The user's folders, mapped from the system's known folders to their XDG counterparts, and the
// program's own location.

#include <filesystem>

namespace platform {

enum class KnownFolder { localAppData, roamingAppData, documents, videos, pictures, profile };

// The folder, created (with its parents) when create is set and it is missing; the empty path when
// it cannot be found or created. Always follows the fallback chain (a variable set to the empty
// text counts as unset here).
std::filesystem::path knownFolder(KnownFolder folder, bool create = true);

// The folder named by a variable that the program reads itself (LOCALAPPDATA, APPDATA): its value
// when set, the empty path when it is set to the empty text, and the known folder's fallback chain
// (without creating anything) when it is unset.
std::filesystem::path folderVariable(KnownFolder folder);

// The user's own temp folder: $TMPDIR when set and not empty, else /tmp/halvane-<uid>, created with
// mode 0700. The empty path when the folder is refused (owned by another user, writable by others,
// not a folder) or cannot be created.
std::filesystem::path userTempFolder();
// The fallback of userTempFolder alone (/tmp/halvane-<uid>), whatever TMPDIR holds.
std::filesystem::path privateUserTempFolder();

// True when path is a real folder (not a link) owned by this user and not writable by others.
bool isPrivateFolder(const std::filesystem::path& path);

// The running program and its folder.
std::filesystem::path executablePath();
std::filesystem::path executableFolder();

// The current folder at the first call (empty when it cannot be read); the same folder for the
// rest of the run, whatever folder is made current later.
const std::filesystem::path& startFolder();

// This process's id.
unsigned long currentProcessId();

}  // namespace platform
