#pragma once

// The answers that need nothing but the command line: usage errors, --version, --help and
// --help-all. They write to the standard streams only; no log exists yet.

#include <optional>
#include <ostream>
#include <string>

#include "app/launch_options.h"

namespace player {

// The standard streams and whether each of them leads anywhere. When one does not, what it would
// have carried is shown in a message box as well.
struct ConsoleStreams {
  std::ostream& out;
  std::ostream& err;
  bool outUsable = true;
  bool errUsable = true;
};

// The exit code when the run ends here (a command-line error or one of the modes above); nothing
// when the run goes on. parseResult and error are parseCommandLine's result and error text.
std::optional<int> answerEarlyModes(int parseResult, const std::string& error, const LaunchOptions& options,
                                    ConsoleStreams& streams);

// "Halvane Player 0.8.0-beta.1.1 (package format 1)"
std::string versionLine();

}  // namespace player
