/*
 * Turns argv into LaunchOptions in one pass from left to right, stopping at the first bad
 * argument. parseArguments writes each accepted option straight into the caller's options and
 * reports trouble by throwing; parseCommandLine turns the exception into an exit code and an error
 * text. Options read before a failure therefore stay set. The two usage texts are kept by hand
 * beside the parser, which does not read them, so a new option has to be added in both places.
 */
#include "app/launch_options.h"

#include <limits>
#include <stdexcept>
#include <string_view>

#include "app/resolution_text.h"
#include "scene/text_helpers.h"
#include "platform/text.h"

namespace player {
namespace {
namespace launch_options_local {

// A usage error found while reading one argument; it ends the parse with exit code 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An option kept for a streaming build; it ends the parse with exit code 3.
class ReservedOption : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::string_view kInstanceIdCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";

// Like the standard string-to-int conversion: leading white space, a sign, decimal digits; the rest
// of the text is ignored. Its failures carry the conversion's own messages.
std::int32_t convertInt(std::string_view text) {
  const platform::IntParse p = platform::parseIntPrefix(text);
  if (p.status == platform::ParseStatus::invalid) throw std::invalid_argument("invalid stoi argument");
  // The value is held against the 32-bit limits, so 3000000000 is refused as out of range instead
  // of being changed into another number by the cast below.
  if (p.status == platform::ParseStatus::outOfRange || p.value < std::numeric_limits<std::int32_t>::min() ||
      p.value > std::numeric_limits<std::int32_t>::max()) {
    throw std::out_of_range("stoi argument out of range");
  }
  return static_cast<std::int32_t>(p.value);
}

// Like the standard string-to-double conversion, with its messages.
double convertDouble(std::string_view text) {
  const platform::DoubleParse p = platform::parseDoublePrefix(text);
  if (p.status == platform::ParseStatus::invalid) throw std::invalid_argument("invalid stod argument");
  if (p.status == platform::ParseStatus::outOfRange) throw std::out_of_range("stod argument out of range");
  return p.value;
}

// The empty id needs its own test, since find_first_not_of finds nothing wrong in it.
bool validInstanceId(std::string_view id) {
  return !id.empty() && id.size() <= 64 && id.find_first_not_of(kInstanceIdCharacters) == std::string_view::npos;
}

bool isHelpOption(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "/?" || arg == "-?"; }

// When an option is repeated the later one wins, and so does the later of two mode options:
// --version --help ends as help.
void parseArguments(int argc, const char* const* argv, LaunchOptions& options) {
  for (int i = 1; i < argc; ++i) {
    // A null entry is read as empty text, because a string_view cannot be built from a null
    // pointer. An empty argument matches no option and ends as unknown.
    const std::string_view arg = argv[i] ? argv[i] : "";
    // A value option takes the next argument, whatever it looks like.
    auto value = [&]() -> std::string_view {
      // Checked before the index moves, so an option at the very end cannot read past argc. The
      // lambda advances the loop's own index, which keeps the value from being read again as an
      // option, and each call uses up one argument, so a branch may call it only once. For
      // example, --camera --hidden asks for a camera named --hidden.
      if (i + 1 >= argc) throw UsageError("missing value after " + toUtf8(arg));
      ++i;
      return argv[i] ? argv[i] : "";
    };

    if (arg == "--package") {
      options.packagePath = std::filesystem::path(std::string(value()));
    } else if (arg == "--camera") {
      options.camera = std::string(value());
    } else if (arg == "--resolution") {
      // Local values leave the options untouched when the text is bad; the range is checked only
      // once reading has succeeded.
      std::uint32_t w = 0, h = 0;
      if (!readResolutionText(value(), w, h) || !renderSizeInRange(w, h)) {
        throw UsageError("--resolution expects WxH (320x180..7680x4320)");
      }
      options.width = w;
      options.height = h;
    } else if (arg == "--quality") {
      // The preset is stored as 0, 1 or 2; an unknown name stores -1, which the next line turns
      // into a usage error.
      options.quality = qualityPresetIndex(value());
      if (options.quality < 0) throw UsageError("--quality expects performance, balanced or quality");
    } else if (arg == "--fullscreen") {
      options.fullscreen = 1;
    } else if (arg == "--windowed") {
      options.fullscreen = 0;
    } else if (arg == "--vsync") {
      options.vsync = true;
    } else if (arg == "--idle-denoise") {
      const std::string_view v = value();
      if (v == "on") {
        options.idleDenoise = 1;
      } else if (v == "off") {
        options.idleDenoise = 0;
      } else {
        throw UsageError("--idle-denoise expects on or off");
      }
    } else if (arg == "--log-dir") {
      options.logFolder = std::filesystem::path(std::string(value()));
    } else if (arg == "--session-dir") {
      options.sessionFolder = std::filesystem::path(std::string(value()));
    } else if (arg == "--instance-id") {
      const std::string_view id = value();
      if (!validInstanceId(id)) throw UsageError("--instance-id: 1..64 characters of A-Z a-z 0-9 - _ .");
      options.instanceId = std::string(id);
    } else if (arg == "--cache-dir") {
      options.cacheFolder = std::filesystem::path(std::string(value()));
    } else if (arg == "--settings") {
      options.settingsFile = std::filesystem::path(std::string(value()));
    } else if (arg == "--no-settings") {
      options.noSettings = true;
    } else if (arg == "--input-script") {
      options.inputScript = std::filesystem::path(std::string(value()));
    } else if (arg == "--capture-frames") {
      options.captureFolder = std::filesystem::path(std::string(value()));
    } else if (arg == "--walk-log") {
      options.walkLog = std::filesystem::path(std::string(value()));
    } else if (arg == "--capture-every") {
      const std::int32_t n = convertInt(value());
      // 0, 1 and negative numbers become 1; 30 stays 30.
      options.captureEvery = n < 2 ? 1 : n;
    } else if (arg == "--exit-after") {
      const double seconds = convertDouble(value());
      // Written as a negated test so that NaN, which compares false with every number, is refused
      // along with 0 and negative values.
      if (!(seconds > 0.0)) throw UsageError("--exit-after expects seconds > 0");
      options.exitAfter = seconds;
    } else if (arg == "--verify-hashes") {
      options.verifyHashes = true;
    } else if (arg == "--hidden") {
      options.hidden = true;
    } else if (arg == "--no-register") {
      options.noRegister = true;
    } else if (arg == "--register-file-type") {
      options.mode = LaunchMode::registerFileType;
    } else if (arg == "--unregister-file-type") {
      options.mode = LaunchMode::unregisterFileType;
    } else if (arg == "--info") {
      // Fills the package path too, so a bare path after --info and its package is refused as
      // unknown.
      options.packagePath = std::filesystem::path(std::string(value()));
      options.mode = LaunchMode::info;
    } else if (arg == "--version") {
      options.mode = LaunchMode::version;
    } else if (isHelpOption(arg)) {
      // Tested before the bare path below, because /? does not begin with a dash and would be
      // taken as a package.
      options.mode = LaunchMode::help;
    } else if (arg == "--help-all") {
      options.mode = LaunchMode::helpAll;
    } else if (arg == "--warm-shaders") {
      options.mode = LaunchMode::warmShaders;
    } else if (arg == "--headless" || arg == "--control-endpoint" || arg == "--frame-endpoint") {
      // Kept apart from usage errors so that these known names end with their own exit code.
      throw ReservedOption(std::string(arg) +
                           " is reserved for the streaming build of Halvane Player and is not implemented in this version");
    } else if (!arg.empty() && arg.front() != '-' && options.packagePath.empty()) {
      // A bare argument is the package only while no path is set: a.halvane --package b ends with
      // b, but --package b a.halvane fails as unknown. A path that begins with a dash has to go
      // through --package.
      options.packagePath = std::filesystem::path(std::string(arg));
    } else {
      throw UsageError("unknown argument " + toUtf8(arg));
    }
  }
}

}  // namespace launch_options_local
}  // namespace

// Names are matched exactly, so Balanced with a capital gives -1.
int qualityPresetIndex(std::string_view name) {
  if (name == "performance") return 0;
  if (name == "balanced") return 1;
  if (name == "quality") return 2;
  return -1;
}

int parseCommandLine(int argc, const char* const* argv, LaunchOptions& options, std::string& error) {
  error.clear();
  try {
    launch_options_local::parseArguments(argc, argv, options);
    return 0;
  } catch (const launch_options_local::ReservedOption& e) {
    // This handler must come first: ReservedOption is also a std::exception, and the one below
    // would report it as a usage error.
    error = e.what();
    return kExitNotImplemented;
  } catch (const std::exception& e) {
    // Takes UsageError and the number conversions' invalid_argument and out_of_range alike, along
    // with anything else derived from std::exception.
    error = e.what();
    return kExitUsage;
  }
}

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// text ends with its own line break.
const std::string& shortUsageText() {
  static const std::string text = R"usage(Usage: halvane-player [project.halvane] [options]
  --camera <number|name>      start at this camera (default: the project's home camera)
  --resolution <W>x<H>        render resolution, e.g. 1920x1080
  --quality performance|balanced|quality
  --fullscreen | --windowed
  --version                   print the version
  --help                      this text (--help-all: every option)
Logs: ~/.local/share/Halvane Player/logs. Settings: ~/.config/Halvane Player/player.ini.
)usage";
  return text;
}

// The raw string is printed as it stands, so its line breaks and column spacing are part of the
// output and must not be re-indented with the code.
const std::string& fullUsageText() {
  static const std::string text = R"usage(Halvane Player (halvane-player) [project.halvane | project folder | manifest.json] [options]
  --package <path>            package to open (same as the first argument)
  --camera <index|name>       start camera (default: the package's home camera)
  --resolution <W>x<H>        render resolution (default: settings, else the package default)
  --quality performance|balanced|quality
  --fullscreen | --windowed   --vsync
  --idle-denoise on|off       OIDN denoise of the refined image when the view stops (default: settings, else on)
  --log-dir <dir>             text log + events.jsonl (default ~/.local/share/Halvane Player/logs)
  --session-dir <dir>         per-session temp folder (default $TMPDIR/Halvane Player/<instance>)
  --instance-id <id>          names the session's log / event / temp files (default <time>-<pid>)
  --cache-dir <dir>           unpacked package folder (default: this process's temp folder in the Halvane
                              cache folder, deleted at exit)
  --settings <file.ini> | --no-settings   per-user settings (default ~/.config/Halvane Player/player.ini)
  --input-script <file>       timed commands (tests / demos)
  --capture-frames <dir> [--capture-every N]   PNG frames through the frame-sink seam (readback)
  --exit-after <seconds>      quit after this many seconds of rendering
  --walk-log <file.csv>       walk mode: every frame's feet position (verification)
  --verify-hashes             SHA-256 check of every package file (archives are always verified when unpacked)
  --hidden                    do not show the window (automation)
  --no-register               do not register the .halvane file type on first run
  --register-file-type | --unregister-file-type   per-user .halvane association (XDG), then exit
  --info <package>            print the manifest summary, then exit
  --warm-shaders              compile every shader for this GPU once (the Setup runs it), then exit
  Reserved for the streaming build (exit code 3 today): --headless --control-endpoint <url> --frame-endpoint <url>
Exit codes: 0 ok, 1 error, 2 usage, 3 not implemented, 4 GPU requirements, 5 package error.
)usage";
  return text;
}

}  // namespace player
