/*
 * Runs the player as a child process and checks its exit code and both output streams where it
 * ends early: version and help give 0, usage errors 2 and reserved options 3. A final short run
 * gets past these modes and must print none of their text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_run.h"

namespace program_entry_test {

namespace {

using testsupport::ProgramRunOptions;
using testsupport::runPlayer;

// Every run of the program is hidden and small.
std::vector<std::string> withRunFlags(std::vector<std::string> args) {
  // The common flags go in front so that a test's own arguments stay last: --camera then really
  // has no value after it, and the bad --resolution 1920 is refused although a valid one came
  // first.
  args.insert(args.begin(), {"--hidden", "--resolution", "320x180"});
  return args;
}

// No display in the child: a message box would have nobody to answer it.
ProgramRunOptions noDisplay(bool closeStdout, bool closeStderr) {
  ProgramRunOptions o;
  o.closeStdout = closeStdout;
  o.closeStderr = closeStderr;
  // Both variables matter, as a Linux program can reach a screen through X11 or Wayland.
  o.environment = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  return o;
}

TEST(ProgramEntry, VersionAndHelpOnTheOutputStream) {
  const auto version = runPlayer(withRunFlags({"--version"}));
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "Halvane Player 0.8.0-beta.1.1 (package format 1)\n");
  EXPECT_EQ(version.err, "");

  const auto help = runPlayer(withRunFlags({"--version", "--help"}));
  EXPECT_EQ(help.exitCode, 0);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(help.out.rfind("Halvane Player 0.8.0-beta.1.1 by Tarsel\n\nUsage: halvane-player ", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(ProgramEntry, UsageErrorsAndReservedOptions) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string firstLine;
  };
  // In the third case the reserved option wins over --version, which prints nothing.
  const std::vector<Case> cases = {
      {{"--resolution", "1920"}, 2, "Halvane Player: --resolution expects WxH (320x180..7680x4320)"},
      {{"--camera"}, 2, "Halvane Player: missing value after --camera"},
      {{"--headless", "--version"}, 3,
       "Halvane Player: --headless is reserved for the streaming build of Halvane Player and is not implemented "
       "in this version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    const auto r = runPlayer(withRunFlags(c.args));
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.firstLine + "\n\nUsage: halvane-player [project.halvane] [options]\n", 0), 0u) << r.err;
  }
}

TEST(ProgramEntry, ClosedStreamsWithoutADisplayStillEndWithTheirCodes) {
  EXPECT_EQ(runPlayer(withRunFlags({"-x"}), noDisplay(false, true)).exitCode, 2);
  // This option also lacks a value, yet the code is 3 and not the 2 of a usage error.
  EXPECT_EQ(runPlayer(withRunFlags({"--control-endpoint"}), noDisplay(true, true)).exitCode, 3);
  EXPECT_EQ(runPlayer(withRunFlags({"--help"}), noDisplay(true, false)).exitCode, 0);
  EXPECT_EQ(runPlayer(withRunFlags({"--version"}), noDisplay(true, true)).exitCode, 0);
}

TEST(ProgramEntry, ARunPassesTheEarlyModesWithoutTheirOutput) {
  const auto r = runPlayer(withRunFlags({"--no-register", "--exit-after", "0.1"}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace

}  // namespace program_entry_test
