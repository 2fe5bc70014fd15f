#pragma once

// The folder the player was started in. A load makes the project's folder the current one (the
// project's own relative paths resolve there), so every path the user gives (command line, input
// script, dialogs, dropped files) is made absolute against the start folder instead, before it
// can meet a changed current folder. Screenshots, views exports and video exports are the
// exceptions: a relative path names a file below the session folder, so it keeps its text.

#include <filesystem>

#include "app/input_action.h"
#include "app/launch_options.h"

namespace player {

// The current folder at the first call; the same folder for the rest of the run. Called at the
// start of the run and before the first load starts.
const std::filesystem::path& startFolder();

// The path itself when it is empty or absolute, else the start folder joined with it.
std::filesystem::path absoluteFromStartFolder(const std::filesystem::path& path);

// Every path option of the command line, made absolute against the start folder.
void makeLaunchPathsAbsolute(LaunchOptions& options);

// The environment variables that name the player's own folders (HOME, TMPDIR, LOCALAPPDATA,
// APPDATA, HALVANE_CACHE_DIR, HALVANE_CONTENT_STORE) set to their values made absolute against the
// start folder, so that a relative value names the same folder before and after a load, in this
// process and in its children. The XDG variables are left alone: a relative XDG value is ignored.
void makeEnvironmentFoldersAbsolute();

// True for the actions whose text is a file path taken from the start folder: open.
bool actionTakesPath(std::int32_t kind);
// The path text of such an action made absolute against the start folder (an empty text, which
// asks for a dialog or a default name, stays empty).
void makeActionPathAbsolute(InputAction& action);

}  // namespace player
