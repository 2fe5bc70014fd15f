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
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
      if (j < text.size() && isDigit(text[j])) {
        while (j < text.size() && isDigit(text[j])) ++j;
        i = j;
      }
    }
    const platform::DoubleParse p = platform::parseDoublePrefix(text.substr(0, i));
    if (p.status != platform::ParseStatus::ok || p.consumed != i) return false;
    out = p.value;
    rest_ = text.substr(i);
    return true;
  }

  bool readFloat(float& out) {
    const std::string_view saved = rest_;
    double value = 0.0;
    if (!readDouble(value)) return false;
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
    if (i >= text.size() || !isDigit(text[i])) return false;
    const platform::IntParse p = platform::parseIntPrefix(text);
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
    out = text.substr(0, i);
    rest_ = text.substr(i);
    return true;
  }

 private:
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
  if (!reader.readInt(value) || !reader.rest().empty()) return std::nullopt;
  return value;
}

// A strip position or a camera name into the action.
void cameraArgument(std::string_view args, InputAction& action) {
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
    path = std::string(text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    reader = ValueReader(close == std::string_view::npos ? std::string_view() : text.substr(close + 1));
    return !path.empty();
  }
  std::string_view word;
  if (!reader.readWord(word)) return false;
  path = std::string(word);
  return true;
}

// Fills the entry for one command from its argument text; false when the arguments are refused.
// Throws nothing for bad arguments; returns nothing when the command is unknown.
std::optional<bool> buildCommand(const std::string& command, std::string_view args, ScriptEntry& entry) {
  InputAction& a = entry.action;
  ValueReader reader(args);
  auto floats = [&](std::initializer_list<float*> fields) {
    for (float* f : fields) {
      if (!reader.readFloat(*f)) return false;
    }
    return true;
  };
  auto switchCommand = [&](std::int32_t kind) {
    a.kind = kind;
    a.amount = parseScriptSwitch(args);
    return true;
  };

  if (command == "camera") {
    a.kind = kActionCamera;
    if (args.empty()) return false;
    cameraArgument(args, a);
    return true;
  }
  if (command == "home") {
    a.kind = kActionHome;
    return true;
  }
  if (command == "mood") {
    a.kind = kActionMood;
    if (!args.empty()) cameraArgument(args, a);
    return true;
  }
  if (command == "quality") {
    a.kind = kActionQuality;
    std::string_view word;
    if (!reader.readWord(word)) return false;
    a.amount = qualityPresetIndex(lowerCase(std::string(word)));
    return a.amount >= 0;
  }
  if (command == "resolution") {
    a.kind = kActionResolution;
    std::uint32_t w = 0, h = 0;
    if (!readResolutionText(args, w, h) || !renderSizeInRange(w, h)) return false;
    a.x = static_cast<float>(w);
    a.y = static_cast<float>(h);
    return true;
  }
  if (command == "orbit" || command == "pan" || command == "look") {
    a.kind = command == "orbit" ? kActionOrbit : command == "pan" ? kActionPan : kActionLook;
    return floats({&a.x, &a.y});
  }
  if (command == "dolly") {
    a.kind = kActionDolly;
    return floats({&a.x});
  }
  if (command == "fly") {
    a.kind = kActionFly;
    double seconds = 0.0;
    if (!floats({&a.x, &a.y, &a.z}) || !reader.readDouble(seconds) || !(seconds > 0.0)) return false;
    entry.duration = seconds;
    return true;
  }
  if (command == "speed") {
    a.kind = kActionSpeed;
    return floats({&a.x}) && a.x > 0.0f;
  }
  if (command == "walk") return switchCommand(kActionWalk);
  if (command == "eyeheight") {
    a.kind = kActionEyeHeight;
    return floats({&a.x}) && a.x >= 0.3f && a.x <= 3.0f;
  }
  if (command == "fullscreen") return switchCommand(kActionFullscreen);
  if (command == "help") return switchCommand(kActionHelp);
  if (command == "strip") return switchCommand(kActionStrip);
  if (command == "screenshot") {
    a.kind = kActionScreenshot;
    a.text = std::string(args);
    return !args.empty();
  }
  if (command == "open") {
    a.kind = kActionOpen;
    a.text = std::string(args);
    return true;
  }
  if (command == "quit") {
    a.kind = kActionQuit;
    return true;
  }
  if (command == "saveview") {
    a.kind = kActionSaveView;
    a.text = std::string(args);
    return true;
  }
  if (command == "renameview") {
    a.kind = kActionRenameView;
    if (!reader.readInt(a.amount)) return false;
    a.text = std::string(trimLeadingSpaces(reader.rest()));
    return !a.text.empty();
  }
  if (command == "deleteview") {
    a.kind = kActionDeleteView;
    return reader.readInt(a.amount);
  }
  if (command == "exportviews") {
    a.kind = kActionExportViews;
    a.text = std::string(args);
    return !args.empty();
  }
  if (command == "focal") {
    a.kind = kActionFocalLength;
    return floats({&a.x}) && a.x >= 1.0f;
  }
  if (command == "focaldrag") {
    a.kind = kActionFocalLength;
    a.amount = 1;
    return floats({&a.x});
  }
  if (command == "video") return switchCommand(kActionVideo);
  if (command == "vertical") return switchCommand(kActionVerticalCorrection);
  if (command == "videoadd") {
    a.kind = kActionVideoAdd;
    a.y = -1.0f;
    if (args.empty()) return false;
    cameraArgument(args, a);
    return true;
  }
  if (command == "videoremove") {
    a.kind = kActionVideoRemove;
    return reader.readInt(a.amount);
  }
  if (command == "videoduration") {
    a.kind = kActionVideoDuration;
    return reader.readInt(a.amount) && floats({&a.x}) && a.x > 0.0f;
  }
  if (command == "videoclear") {
    a.kind = kActionVideoClear;
    return true;
  }
  if (command == "videoplay") return switchCommand(kActionVideoPlay);
  if (command == "videoexport") {
    a.kind = kActionVideoExport;
    if (!readPath(reader, a.text)) return false;
    // Width and samples per frame are optional: 0 when missing or unreadable.
    if (!reader.readFloat(a.x)) {
      a.x = 0.0f;
    } else if (!reader.readFloat(a.z)) {
      a.z = 0.0f;
    }
    return true;
  }
  if (command == "videocancel") {
    a.kind = kActionVideoCancel;
    return true;
  }
  if (command == "sun" || command == "sundrag") {
    a.kind = kActionSun;
    a.amount = command == "sun" ? 0 : 1;
    return floats({&a.x, &a.y});
  }
  if (command == "sunstep") {
    a.kind = kActionSun;
    a.amount = 2;
    if (!floats({&a.x})) return false;
    if (!reader.readFloat(a.y)) a.y = 0.0f;
    return true;
  }
  if (command == "sunreset") {
    a.kind = kActionSun;
    a.amount = 3;
    return true;
  }
  return std::nullopt;
}

std::string lineError(std::size_t line, const std::string& what) {
  return "Input script line " + platform::formatUInt(line) + ": " + what;
}

}  // namespace scripted_input_source_local
}  // namespace

std::int32_t parseScriptSwitch(std::string_view argumentText) {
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
    if (end == std::string_view::npos) end = contents.size();
    std::string_view raw = contents.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;

    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ')) raw.remove_suffix(1);
    if (raw.empty() || raw.front() == '#') continue;
    const std::string line = toUtf8(raw);

    ScriptEntry entry;
    scripted_input_source_local::ValueReader reader(line);
    std::string_view word;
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

ScriptedInputSource::ScriptedInputSource(std::vector<ScriptEntry> entries) : entries_(std::move(entries)) {}

ScriptedInputSource::~ScriptedInputSource() = default;

void ScriptedInputSource::poll(double dt, std::vector<InputAction>& out) {
  clock_ += dt;
  for (ActiveScriptMove& move : moves_) {
    const double step = std::min(move.remaining, dt);
    move.remaining -= step;
    if (step > 0.0) {
      InputAction action = move.action;
      action.w = static_cast<float>(step);
      out.push_back(std::move(action));
    }
  }
  moves_.erase(std::remove_if(moves_.begin(), moves_.end(),
                              [](const ActiveScriptMove& m) { return m.remaining <= 0.0; }),
               moves_.end());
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
