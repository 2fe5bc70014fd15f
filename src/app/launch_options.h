#pragma once

// The parsed command line of one run, and the parser that fills it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace player {

// What the run does. The numbers are part of the program's contract.
enum class LaunchMode : std::int32_t {
  run = 0,
  registerFileType = 1,
  unregisterFileType = 2,
  info = 3,
  version = 4,
  help = 5,
  helpAll = 6,
  warmShaders = 7,
};

// The command line of one run. Zero and -1 stand for "not given" where noted; main fills in the
// instance id and the cache folder when they were not given.
struct LaunchOptions {
  std::filesystem::path packagePath;    // positional argument, --package, --info
  std::string camera;                   // --camera: a camera number or name, read once the scene is ready
  std::uint32_t width = 0;              // --resolution; 0: not given
  std::uint32_t height = 0;
  std::int32_t quality = -1;            // --quality: 0 performance, 1 balanced, 2 quality; -1: not given
  std::int32_t fullscreen = -1;         // --fullscreen 1, --windowed 0; -1: not given
  std::filesystem::path logFolder;      // --log-dir
  std::filesystem::path sessionFolder;  // --session-dir
  std::filesystem::path settingsFile;   // --settings
  std::filesystem::path inputScript;    // --input-script
  std::filesystem::path captureFolder;  // --capture-frames
  std::filesystem::path cacheFolder;    // --cache-dir
  std::filesystem::path walkLog;        // --walk-log
  std::int32_t captureEvery = 30;       // --capture-every
  std::string instanceId;               // --instance-id
  bool hidden = false;                  // --hidden
  bool verifyHashes = false;            // --verify-hashes
  bool noRegister = false;              // --no-register
  bool noSettings = false;              // --no-settings
  bool vsync = false;                   // --vsync
  std::int32_t idleDenoise = -1;        // --idle-denoise: 1 on, 0 off; -1: not given
  double exitAfter = 0.0;               // --exit-after, seconds; 0: off
  LaunchMode mode = LaunchMode::run;
};

// Exit codes of the command line.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotImplemented = 3;

// Reads the argument vector (argv[0], the program, is skipped) into options. Returns 0, or
// kExitUsage / kExitNotImplemented with the message in error; options are then partly filled and
// must not be used. Touches no file, folder, setting or window.
int parseCommandLine(int argc, const char* const* argv, LaunchOptions& options, std::string& error);

// The quality preset named exactly "performance" (0), "balanced" (1) or "quality" (2); -1 for
// any other text.
int qualityPresetIndex(std::string_view name);

// The usage texts printed by --help and --help-all and after a command-line error, every line
// ended by a line feed.
const std::string& shortUsageText();
const std::string& fullUsageText();

}  // namespace player
