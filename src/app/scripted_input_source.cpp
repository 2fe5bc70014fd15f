/*
 * Turns a text of timed commands into input actions and hands them out as time passes.
 * parseInputScript splits each line into time, command and arguments, and four command groups are
 * tried in turn to fill the entry; a line that fails ends the whole parse with an exception that
 * gives its number. The entries are sorted by time because poll walks them with a single index
 * that moves forward. Most commands come out of poll once, while a "fly" becomes a move that
 * yields an action per poll until its duration is used up.
 */
#include "app/scripted_input_source.h"

#include <algorithm>
#include <cfloat>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/launch_options.h"
#include "app/resolution_text.h"
#include "app/start_folder.h"
#include "scene/text_helpers.h"
#include "platform/files.h"
#include "platform/text.h"

namespace player {
namespace {
namespace scripted_input_source_local {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Removes the space character only; a tab stays part of the argument text.
std::string_view trimLeadingSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// Reads values one after the other from a text, the way a text stream does: white space before a
// value is skipped, a value ends where its form ends, and a failed read leaves the rest unread.
class ValueReader {
 public:
  explicit ValueReader(std::string_view text) : rest_(text) {}

  std::string_view rest() const { return rest_; }

  // Scans the decimal form first and gives the parser just that stretch, so words such as "inf" or
  // "nan" are refused and "0x10" reads as 0 with "x10" left over.
  bool readDouble(double& out) {
    std::string_view text = skipBlanks();
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    // Digits before and after the point count together: "5." and ".5" pass, a lone "." or sign
    // does not.
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      // The exponent belongs to the number only if a digit follows; "2em" reads as 2 and leaves
      // "em".
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
      if (j < text.size() && isDigit(text[j])) {
        while (j < text.size() && isDigit(text[j])) ++j;
        i = j;
      }
    }
    const platform::DoubleParse p = platform::parseDoublePrefix(text.substr(0, i));
    // The parser must have used the whole scanned stretch, otherwise the value and the remaining
    // text would not match.
    if (p.status != platform::ParseStatus::ok || p.consumed != i) return false;
    out = p.value;
    rest_ = text.substr(i);
    return true;
  }

  bool readFloat(float& out) {
    const std::string_view saved = rest_;
    double value = 0.0;
    if (!readDouble(value)) return false;
    // A value like 1e39 is a valid double but lies beyond the float range, where the conversion is
    // undefined. The position is put back because readDouble has already moved it.
    if (value > FLT_MAX || value < -FLT_MAX) {
      rest_ = saved;
      return false;
    }
    out = static_cast<float>(value);
    return true;
  }

  bool readInt(std::int32_t& out) {
    std::string_view text = skipBlanks();
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Checked before the parser is called, so at least one digit must follow the optional sign.
    if (i >= text.size() || !isDigit(text[i])) return false;
    const platform::IntParse p = platform::parseIntPrefix(text);
    // The range is tested on the wider value before narrowing: 2147483648 is refused instead of
    // wrapping to a negative number.
    if (p.status != platform::ParseStatus::ok || p.value < std::numeric_limits<std::int32_t>::min() ||
        p.value > std::numeric_limits<std::int32_t>::max()) {
      return false;
    }
    out = static_cast<std::int32_t>(p.value);
    rest_ = text.substr(p.consumed);
    return true;
  }

  bool readWord(std::string_view& out) {
    std::string_view text = skipBlanks();
    std::size_t i = 0;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i == 0) return false;
    // The word is a view into the text being read and lives no longer than that text.
    out = text.substr(0, i);
    rest_ = text.substr(i);
    return true;
  }

 private:
  // Returns the shortened view without storing it; this is what lets a failed read leave even the
  // white space unread.
  std::string_view skipBlanks() {
    std::string_view text = rest_;
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    return text;
  }

  std::string_view rest_;
};

// The whole text as a base-10 integer (white space before it and a sign allowed), or nothing.
std::optional<std::int32_t> wholeInteger(std::string_view text) {
  ValueReader reader(text);
  std::int32_t value = 0;
  // Anything after the number, even a space, makes it no whole integer: "3" gives 3, while "3rd"
  // gives nothing and is then taken as a name.
  if (!reader.readInt(value) || !reader.rest().empty()) return std::nullopt;
  return value;
}

// A strip position or a camera name into the action.
void cameraArgument(std::string_view args, InputAction& action) {
  // The number is tried first, so a camera whose name is just digits within the 32-bit range
  // cannot be picked by name here.
  if (const std::optional<std::int32_t> index = wholeInteger(args)) {
    action.amount = *index;
  } else {
    action.text = std::string(args);
  }
}

// The path of "videoexport": one word, or a text in double quotes (no escapes inside); the reader
// is left after it.
bool readPath(ValueReader& reader, std::string& path) {
  std::string_view text = reader.rest();
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  if (!text.empty() && text.front() == '"') {
    const std::size_t close = text.find('"', 1);
    // The text starts after the opening quote, so its length is close - 1. Without a closing quote
    // the path runs to the end of the line.
    path = std::string(text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    // Reading goes on behind the closing quote: for "a b.mp4" 1920 (quotes as written) the path is
    // a b.mp4 and the rest is " 1920".
    reader = ValueReader(close == std::string_view::npos ? std::string_view() : text.substr(close + 1));
    return !path.empty();
  }
  std::string_view word;
  if (!reader.readWord(word)) return false;
  path = std::string(word);
  return true;
}

// The argument text of one command being read into its entry.
struct CommandReader {
  // The full argument text, which stays unchanged while reader moves through it; commands use one
  // or the other.
  std::string_view args;
  ScriptEntry& entry;
  InputAction& a;
  ValueReader reader;

  // Binds a to the action inside the entry, so filling a fills the entry, which must outlive this
  // reader.
  CommandReader(std::string_view text, ScriptEntry& e) : args(text), entry(e), a(e.action), reader(text) {}

  // Stops at the first number that fails. Earlier fields are then already written, which does no
  // harm in parseInputScript because it drops the entry and throws.
  bool floats(std::initializer_list<float*> fields) {
    for (float* f : fields) {
      if (!reader.readFloat(*f)) return false;
    }
    return true;
  }
  // An on/off command: amount 1, 0, or -1 for a toggle.
  bool switchCommand(std::int32_t kind) {
    a.kind = kind;
    // Switch arguments are never refused: a missing or unknown word becomes -1, the toggle.
    a.amount = parseScriptSwitch(args);
    return true;
  }
  bool withText(std::int32_t kind) {
    a.kind = kind;
    a.text = std::string(args);
    return true;
  }
};

// Commands that pick what is shown: a camera, the home view, a mood, the quality and the render size.
std::optional<bool> sceneCommand(const std::string& command, CommandReader& r) {
  // The result has three states, here and in the other groups: nothing means the command belongs
  // to another group, false means it is known but its arguments are refused, true means the action
  // is filled.
  InputAction& a = r.a;
  if (command == "camera" || command == "videoadd") {
    a.kind = command == "camera" ? kActionCamera : kActionVideoAdd;
    if (command == "videoadd") a.y = -1.0f;
    if (r.args.empty()) return false;
    cameraArgument(r.args, a);
    return true;
  }
  if (command == "home") {
    a.kind = kActionHome;
    return true;
  }
  if (command == "mood") {
    a.kind = kActionMood;
    if (!r.args.empty()) cameraArgument(r.args, a);
    return true;
  }
  if (command == "quality") {
    a.kind = kActionQuality;
    std::string_view word;
    if (!r.reader.readWord(word)) return false;
    a.amount = qualityPresetIndex(lowerCase(std::string(word)));
    // A negative index stands for a word that is no preset name.
    return a.amount >= 0;
  }
  if (command == "resolution") {
    a.kind = kActionResolution;
    std::uint32_t w = 0, h = 0;
    if (!readResolutionText(r.args, w, h) || !renderSizeInRange(w, h)) return false;
    // Exact as a float, since the accepted sizes end at 7680 and 4320.
    a.x = static_cast<float>(w);
    a.y = static_cast<float>(h);
    return true;
  }
  return std::nullopt;
}

// Commands that move the camera or change how it moves.
std::optional<bool> cameraCommand(const std::string& command, CommandReader& r) {
  InputAction& a = r.a;
  if (command == "orbit" || command == "pan" || command == "look") {
    a.kind = command == "orbit" ? kActionOrbit : command == "pan" ? kActionPan : kActionLook;
    return r.floats({&a.x, &a.y});
  }
  if (command == "dolly") {
    a.kind = kActionDolly;
    return r.floats({&a.x});
  }
  if (command == "fly") {
    a.kind = kActionFly;
    double seconds = 0.0;
    // Three floats, then the seconds, which must be positive: with a duration of 0 poll would
    // produce no action for the move.
    if (!r.floats({&a.x, &a.y, &a.z}) || !r.reader.readDouble(seconds) || !(seconds > 0.0)) return false;
    r.entry.duration = seconds;
    return true;
  }
  if (command == "speed") {
    a.kind = kActionSpeed;
    // The read comes first in the condition, so the limit is tested on the value just read.
    return r.floats({&a.x}) && a.x > 0.0f;
  }
  if (command == "eyeheight") {
    a.kind = kActionEyeHeight;
    return r.floats({&a.x}) && a.x >= 0.3f && a.x <= 3.0f;
  }
  if (command == "focal") {
    a.kind = kActionFocalLength;
    return r.floats({&a.x}) && a.x >= 1.0f;
  }
  if (command == "focaldrag") {
    a.kind = kActionFocalLength;
    // Shares its kind with "focal" and is told apart by amount 1; its number has no lower limit,
    // so negative values pass.
    a.amount = 1;
    return r.floats({&a.x});
  }
  return std::nullopt;
}

// The on/off commands, and those of the window and its files.
std::optional<bool> windowCommand(const std::string& command, CommandReader& r) {
  InputAction& a = r.a;
  if (command == "walk") return r.switchCommand(kActionWalk);
  if (command == "fullscreen") return r.switchCommand(kActionFullscreen);
  if (command == "help") return r.switchCommand(kActionHelp);
  if (command == "strip") return r.switchCommand(kActionStrip);
  if (command == "video") return r.switchCommand(kActionVideo);
  if (command == "vertical") return r.switchCommand(kActionVerticalCorrection);
  if (command == "videoplay") return r.switchCommand(kActionVideoPlay);
  // withText succeeds on any text, so the refusal of an empty argument comes from the second test.
  // "open" and "saveview" have no such test and accept an empty text.
  if (command == "screenshot") return r.withText(kActionScreenshot) && !r.args.empty();
  if (command == "open") return r.withText(kActionOpen);
  if (command == "saveview") return r.withText(kActionSaveView);
  if (command == "exportviews") return r.withText(kActionExportViews) && !r.args.empty();
  if (command == "quit") {
    a.kind = kActionQuit;
    return true;
  }
  if (command == "renameview") {
    a.kind = kActionRenameView;
    if (!r.reader.readInt(a.amount)) return false;
    // For "2 Living room" the amount is 2 and the text "Living room"; spaces inside the name are
    // kept.
    a.text = std::string(trimLeadingSpaces(r.reader.rest()));
    return !a.text.empty();
  }
  if (command == "deleteview") {
    a.kind = kActionDeleteView;
    return r.reader.readInt(a.amount);
  }
  return std::nullopt;
}

// The commands of the video path (its stops, their durations, the export) and of the sun.
std::optional<bool> videoAndSunCommand(const std::string& command, CommandReader& r) {
  InputAction& a = r.a;
  if (command == "videoremove") {
    a.kind = kActionVideoRemove;
    return r.reader.readInt(a.amount);
  }
  if (command == "videoduration") {
    a.kind = kActionVideoDuration;
    return r.reader.readInt(a.amount) && r.floats({&a.x}) && a.x > 0.0f;
  }
  if (command == "videoclear" || command == "videocancel") {
    a.kind = command == "videoclear" ? kActionVideoClear : kActionVideoCancel;
    return true;
  }
  if (command == "videoexport") {
    a.kind = kActionVideoExport;
    if (!readPath(r.reader, a.text)) return false;
    // Width and samples per frame are optional: 0 when missing or unreadable.
    if (!r.reader.readFloat(a.x)) {
      // When the width fails, the samples are not tried: the numbers are positional, and a failed
      // read stays at the same spot.
      a.x = 0.0f;
    } else if (!r.reader.readFloat(a.z)) {
      a.z = 0.0f;
    }
    return true;
  }
  if (command == "sun" || command == "sundrag") {
    a.kind = kActionSun;
    // The sun commands share one kind, and amount tells them apart: 0 "sun", 1 "sundrag", 2
    // "sunstep", 3 "sunreset".
    a.amount = command == "sun" ? 0 : 1;
    return r.floats({&a.x, &a.y});
  }
  if (command == "sunstep") {
    a.kind = kActionSun;
    a.amount = 2;
    if (!r.floats({&a.x})) return false;
    // The second number is optional: "sunstep 5" gives x = 5 and y = 0.
    if (!r.reader.readFloat(a.y)) a.y = 0.0f;
    return true;
  }
  if (command == "sunreset") {
    a.kind = kActionSun;
    a.amount = 3;
    return true;
  }
  return std::nullopt;
}

// Fills the entry for one command from its argument text; false when the arguments are refused.
// Throws nothing for bad arguments; returns nothing when the command is unknown.
std::optional<bool> buildCommand(const std::string& command, std::string_view args, ScriptEntry& entry) {
  CommandReader reader(args, entry);
  // One reader can serve all groups, because a group touches it and the entry only after a command
  // name has matched.
  for (auto group : {sceneCommand, cameraCommand, windowCommand, videoAndSunCommand}) {
    // Tests whether there is a result, not whether it is true: refused arguments end the search
    // too.
    if (const std::optional<bool> built = group(command, reader)) return built;
  }
  return std::nullopt;
}

std::string lineError(std::size_t line, const std::string& what) {
  return "Input script line " + platform::formatUInt(line) + ": " + what;
}

}  // namespace scripted_input_source_local
}  // namespace

std::int32_t parseScriptSwitch(std::string_view argumentText) {
  // The whole argument text is compared, ignoring case, so "On" gives 1 but "on now" gives -1.
  const std::string word = lowerCase(std::string(argumentText));
  if (word == "on" || word == "1" || word == "true") return 1;
  if (word == "off" || word == "0" || word == "false") return 0;
  return -1;
}

std::vector<ScriptEntry> parseInputScript(std::string_view contents) {
  std::vector<ScriptEntry> entries;
  std::size_t lineNumber = 0;
  std::size_t pos = 0;
  while (pos < contents.size()) {
    std::size_t end = contents.find('\n', pos);
    // A last line without a line break ends at the end of the text; pos then passes the size and
    // the loop stops.
    if (end == std::string_view::npos) end = contents.size();
    std::string_view raw = contents.substr(pos, end - pos);
    pos = end + 1;
    // Counted before blank and comment lines are skipped, so that the number in an error matches
    // the line in the script.
    ++lineNumber;

    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ')) raw.remove_suffix(1);
    // Only a "#" in the first column starts a comment; after leading spaces it is read as a time
    // and fails.
    if (raw.empty() || raw.front() == '#') continue;
    // The reader, word and args below are views into this string, so it must stay alive and
    // unchanged until the entry is built.
    const std::string line = toUtf8(raw);

    ScriptEntry entry;
    scripted_input_source_local::ValueReader reader(line);
    std::string_view word;
    // "2.5 orbit 10 -4" gives the time 2.5 and the word "orbit", and leaves "10 -4" as the
    // arguments.
    if (!reader.readDouble(entry.time) || !reader.readWord(word)) {
      throw std::runtime_error(scripted_input_source_local::lineError(lineNumber, "expected '<seconds> <command>'"));
    }
    const std::string command = lowerCase(std::string(word));
    entry.action.source = "script";
    const std::string_view args = scripted_input_source_local::trimLeadingSpaces(reader.rest());
    const std::optional<bool> accepted = scripted_input_source_local::buildCommand(command, args, entry);
    if (!accepted) throw std::runtime_error(scripted_input_source_local::lineError(lineNumber, "unknown command " + command));
    if (!*accepted) throw std::runtime_error(scripted_input_source_local::lineError(lineNumber, "invalid arguments for " + command));
    entries.push_back(std::move(entry));
  }
  // Lines may stand in any order in the script. The stable sort keeps commands of equal time in
  // their written order, and poll needs rising times because it stops at the first entry that is
  // not yet due.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ScriptEntry& a, const ScriptEntry& b) { return a.time < b.time; });
  return entries;
}

namespace {
namespace scripted_input_source_local {

std::string readScript(const std::filesystem::path& path) {
  try {
    return platform::readFile(path);
  } catch (const std::exception&) {
    // Replaces the reader's own message with one that names the script.
    throw std::runtime_error("Cannot read input script " + toUtf8(path));
  }
}

}  // namespace scripted_input_source_local
}  // namespace

ScriptedInputSource::ScriptedInputSource(const std::filesystem::path& scriptPath)
    : entries_(parseInputScript(scripted_input_source_local::readScript(scriptPath))) {
  // A load changes the current folder: the script's paths are taken relative to the start folder.
  for (ScriptEntry& entry : entries_) makeActionPathAbsolute(entry.action);
}

// Takes the entries as they are: they must already be sorted by time, and their paths are not made
// absolute here.
ScriptedInputSource::ScriptedInputSource(std::vector<ScriptEntry> entries) : entries_(std::move(entries)) {}

ScriptedInputSource::~ScriptedInputSource() = default;

// Running moves are advanced before new entries are started, so a "fly" that falls due in this
// call gives its first action in the next one.
void ScriptedInputSource::poll(double dt, std::vector<InputAction>& out) {
  clock_ += dt;
  for (ActiveScriptMove& move : moves_) {
    // The last step is cut to what remains, so the steps add up to the duration: 0.625 s polled
    // every 0.25 s gives 0.25, 0.25 and 0.125 in w.
    const double step = std::min(move.remaining, dt);
    move.remaining -= step;
    // With a dt of 0 the move stays in the list but gives no action.
    if (step > 0.0) {
      InputAction action = move.action;
      action.w = static_cast<float>(step);
      out.push_back(std::move(action));
    }
  }
  moves_.erase(std::remove_if(moves_.begin(), moves_.end(),
                              [](const ActiveScriptMove& m) { return m.remaining <= 0.0; }),
               moves_.end());
  // A long dt can make several entries due at once; they all go out in this call, in time order,
  // and next_ keeps them from being used again.
  while (next_ < entries_.size() && clock_ >= entries_[next_].time) {
    const ScriptEntry& entry = entries_[next_++];
    if (entry.action.kind == kActionFly) {
      moves_.push_back(ActiveScriptMove{entry.action, entry.duration});
    } else {
      out.push_back(entry.action);
    }
  }
}

}  // namespace player
