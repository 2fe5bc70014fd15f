#pragma once

// The screenshot command's target file and its write, the pieces of PlayerApp::saveScreenshot that
// deal with the renderer's still image.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class Renderer;

namespace player {

class EventLog;

// "YYYYMMDD-hhmmss" of a local calendar time.
std::string screenshotTimeText(int year, int month, int day, int hour, int minute, int second);

// The file a screenshot goes to. An absolute path text is used as it is; a relative one is taken below
// the fallback folder; an empty one gives "<Pictures>/Halvane Player/<title> <time>.png" (the fallback
// folder in place of Pictures when that is unknown), with each of < > : " / \ | ? * in the window
// title replaced by an underscore.
std::filesystem::path screenshotPath(std::string_view pathText, std::string_view windowTitle, std::string_view timeText,
                                     const std::filesystem::path& fallbackFolder);

// Without a renderer: nothing. Otherwise creates the file's folder, saves the still as PNG (replacing an
// existing file), logs "PLAYER SCREENSHOT <path>", writes the event screenshot and returns the notice
// "Screenshot saved: <file name>". Any failure logs "PLAYER SCREENSHOT failed: <message>" and returns
// nothing; it never throws.
std::optional<std::string> saveScreenshotFile(Renderer* renderer, const std::filesystem::path& path,
                                              EventLog* eventLog);

}  // namespace player
