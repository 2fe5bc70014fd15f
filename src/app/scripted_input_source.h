#pragma once

// Input from a script of timed commands (--input-script): read and checked whole when the source
// is made, then released in time order as the script's own clock passes.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/input_source.h"

namespace player {

// One command of the script.
struct ScriptEntry {
  double time = 0.0;      // seconds of the script clock at which it is due
  InputAction action;     // source "script"
  double duration = 0.0;  // seconds over which a fly command runs; 0 for the others
};

// A fly command that is running: its action and the seconds it has left.
struct ActiveScriptMove {
  InputAction action;
  double remaining = 0.0;
};

// A switch argument: "on", "1", "true" (any case) give 1, "off", "0", "false" give 0, anything
// else, nothing included, gives -1 (toggle).
std::int32_t parseScriptSwitch(std::string_view argumentText);

// Parses a whole script, in order of time (equal times keep their order in the file). Throws
// std::runtime_error naming the first bad line.
std::vector<ScriptEntry> parseInputScript(std::string_view contents);

class ScriptedInputSource : public InputSource {
 public:
  // Reads and parses the whole script; throws std::runtime_error when it cannot be read or has a
  // bad line.
  explicit ScriptedInputSource(const std::filesystem::path& scriptPath);
  // A script already parsed (parseInputScript).
  explicit ScriptedInputSource(std::vector<ScriptEntry> entries);
  ~ScriptedInputSource() override;

  const char* name() const override { return "script"; }
  void poll(double dt, std::vector<InputAction>& out) override;
  bool isScripted() const override { return true; }

  std::size_t entryCount() const { return entries_.size(); }
  const std::vector<ScriptEntry>& entries() const { return entries_; }
  double clock() const { return clock_; }

 private:
  std::vector<ScriptEntry> entries_;
  std::uint64_t next_ = 0;
  double clock_ = 0.0;
  std::vector<ActiveScriptMove> moves_;
};

}  // namespace player
