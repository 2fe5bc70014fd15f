/*
 * Pins down how player::parseCommandLine turns arguments into a LaunchOptions, an error text and a
 * return code: 0 for an accepted line, 2 for a bad argument, 3 for a reserved option. Most tests
 * go through parse(), which puts a program name in front of the arguments and hands back all three
 * results together. A table of Case rows covers limits, refusals and precedence, and one loop
 * compares each row. Two tests stand apart because they depend on state around the call that a row
 * cannot carry: an error string that is already filled, and the process-wide locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>
#include <vector>

#include "app/launch_options.h"

namespace command_line_test {

namespace {

using player::LaunchMode;
using player::LaunchOptions;

struct ParseOutcome {
  // Starts at a value that no test expects, so an unset code cannot pass for a result of the
  // parser.
  int code = -1;
  std::string error;
  LaunchOptions options;
};

// argv only borrows the characters of args, so args has to outlive the call; a braced list at the
// call site lives until the full expression ends, which is long enough. Entry 0 is the program
// name, so the count is args.size() + 1: parse({"--hidden"}) passes 2. No null pointer closes the
// array, unlike the argv of main, so the count is its only end mark.
ParseOutcome parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"halvane-player"};
  for (const auto& a : args) argv.push_back(a.c_str());
  ParseOutcome out;
  out.code = player::parseCommandLine(static_cast<int>(argv.size()), argv.data(), out.options, out.error);
  return out;
}

// Fields whose 0 is a real choice use -1 for "not given": quality 0 is performance, fullscreen 0
// is --windowed and idleDenoise 0 is off. Width, height and exitAfter can use 0 for it, since
// --resolution accepts nothing below 320x180 and --exit-after only takes values above 0.
TEST(CommandLine, DefaultsOfAnEmptyCommandLine) {
  const ParseOutcome r = parse({});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.error, "");
  const LaunchOptions& o = r.options;
  EXPECT_TRUE(o.packagePath.empty());
  EXPECT_EQ(o.camera, "");
  EXPECT_EQ(o.width, 0u);
  EXPECT_EQ(o.height, 0u);
  EXPECT_EQ(o.quality, -1);
  EXPECT_EQ(o.fullscreen, -1);
  EXPECT_TRUE(o.logFolder.empty());
  EXPECT_TRUE(o.sessionFolder.empty());
  EXPECT_TRUE(o.settingsFile.empty());
  EXPECT_TRUE(o.inputScript.empty());
  EXPECT_TRUE(o.captureFolder.empty());
  EXPECT_TRUE(o.cacheFolder.empty());
  EXPECT_TRUE(o.walkLog.empty());
  // The interval has a working default instead of a marker, so this field alone cannot tell
  // whether "--capture-every 30" was given.
  EXPECT_EQ(o.captureEvery, 30);
  EXPECT_EQ(o.instanceId, "");
  EXPECT_FALSE(o.hidden);
  EXPECT_FALSE(o.verifyHashes);
  EXPECT_FALSE(o.noRegister);
  EXPECT_FALSE(o.noSettings);
  EXPECT_FALSE(o.vsync);
  EXPECT_EQ(o.idleDenoise, -1);
  EXPECT_EQ(o.exitAfter, 0.0);
  EXPECT_EQ(o.mode, LaunchMode::run);
}

// Each value set here differs from its default, so an option that is accepted but not stored makes
// the test fail. --settings and --no-settings may stand on one line and both are stored; the
// parser does not settle which of them counts.
TEST(CommandLine, EveryOptionFillsItsField) {
  const ParseOutcome r = parse({"--package", "p.halvane", "--camera", "Lobby", "--resolution", "1920x1080",
                                "--quality", "balanced", "--fullscreen", "--vsync", "--idle-denoise", "off",
                                "--log-dir", "logs", "--session-dir", "session", "--instance-id", "run-1",
                                "--cache-dir", "cache", "--settings", "my.ini", "--no-settings", "--input-script",
                                "s.txt", "--capture-frames", "frames", "--walk-log", "walk.csv", "--capture-every",
                                "5", "--exit-after", "2.5", "--verify-hashes", "--hidden", "--no-register"});
  ASSERT_EQ(r.code, 0) << r.error;
  const LaunchOptions& o = r.options;
  EXPECT_EQ(o.packagePath, "p.halvane");
  EXPECT_EQ(o.camera, "Lobby");
  EXPECT_EQ(o.width, 1920u);
  EXPECT_EQ(o.height, 1080u);
  EXPECT_EQ(o.quality, 1);
  EXPECT_EQ(o.fullscreen, 1);
  EXPECT_TRUE(o.vsync);
  EXPECT_EQ(o.idleDenoise, 0);
  EXPECT_EQ(o.logFolder, "logs");
  EXPECT_EQ(o.sessionFolder, "session");
  EXPECT_EQ(o.instanceId, "run-1");
  EXPECT_EQ(o.cacheFolder, "cache");
  EXPECT_EQ(o.settingsFile, "my.ini");
  EXPECT_TRUE(o.noSettings);
  EXPECT_EQ(o.inputScript, "s.txt");
  EXPECT_EQ(o.captureFolder, "frames");
  EXPECT_EQ(o.walkLog, "walk.csv");
  EXPECT_EQ(o.captureEvery, 5);
  // 2.5 has an exact binary form, so comparing for equality needs no tolerance.
  EXPECT_EQ(o.exitAfter, 2.5);
  EXPECT_TRUE(o.verifyHashes);
  EXPECT_TRUE(o.hidden);
  EXPECT_TRUE(o.noRegister);
  // None of the options above selects a mode, so the default has to survive.
  EXPECT_EQ(o.mode, LaunchMode::run);
}

// One row of the table. The error is the whole text, not a part of it, and is empty for an
// accepted line. Rows without a check pass nullptr, which makes an empty std::function that tests
// as false.
struct Case {
  std::vector<std::string> args;
  int code;
  std::string error;
  std::function<void(const LaunchOptions&)> check;  // only for accepted command lines
};

// The limits are part of the message, so changing the accepted range means changing this text as
// well as the rows at the edges.
const std::string kResolutionError = "--resolution expects WxH (320x180..7680x4320)";
const std::string kExitAfterError = "--exit-after expects seconds > 0";
const std::string kInstanceError = "--instance-id: 1..64 characters of A-Z a-z 0-9 - _ .";
// Begins with a space because the option's name goes in front of it. It has to be a std::string:
// "--headless" + kReserved would not compile with two literals.
const std::string kReserved = " is reserved for the streaming build of Halvane Player and is not implemented in this version";

// Captures by value, because the closure is stored in a Case and runs after the arguments of
// size() are gone.
auto size(unsigned w, unsigned h) {
  return [w, h](const LaunchOptions& o) {
    EXPECT_EQ(o.width, w);
    EXPECT_EQ(o.height, h);
  };
}
auto every(int n) {
  return [n](const LaunchOptions& o) { EXPECT_EQ(o.captureEvery, n); };
}
auto mode(LaunchMode m) {
  return [m](const LaunchOptions& o) { EXPECT_EQ(o.mode, m); };
}
auto package(std::string p) {
  return [p](const LaunchOptions& o) { EXPECT_EQ(o.packagePath.string(), p); };
}

// The refused sizes next to a limit leave one side valid and move the other by one, so each row
// tests a single bound: 319x180 fails on the width alone, 320x179 on the height alone. 2147483648
// is one more than a 32-bit int holds, hence "out of range" instead of the clamp to 1 that -7
// gets. In the --bad row the byte FF is not valid UTF-8 and comes back in the message as EF BF BD,
// the replacement character U+FFFD.
TEST(CommandLine, TableOfCommandLines) {
  const std::vector<Case> cases = {
      // Resolution: both ends inclusive, the rest refused; text after the height is ignored.
      {{"--resolution", "320x180"}, 0, "", size(320, 180)},
      {{"--resolution", "7680x4320"}, 0, "", size(7680, 4320)},
      {{"--resolution", "1920x1080@60"}, 0, "", size(1920, 1080)},
      {{"--resolution", " 1920x 1080"}, 0, "", size(1920, 1080)},
      {{"--resolution", "319x180"}, 2, kResolutionError, nullptr},
      {{"--resolution", "7681x4320"}, 2, kResolutionError, nullptr},
      {{"--resolution", "320x179"}, 2, kResolutionError, nullptr},
      {{"--resolution", "320x4321"}, 2, kResolutionError, nullptr},
      {{"--resolution", "1920"}, 2, kResolutionError, nullptr},
      {{"--resolution", "1920x"}, 2, kResolutionError, nullptr},
      {{"--resolution", "1920X1080"}, 2, kResolutionError, nullptr},
      {{"--resolution", "-1920x1080"}, 2, kResolutionError, nullptr},
      {{"--resolution", "4294967616x180"}, 2, kResolutionError, nullptr},  // 2^32 + 320 must not wrap
      {{"--resolution"}, 2, "missing value after --resolution", nullptr},
      // Capture interval: below 2 gives 1; the conversion's own messages.
      {{"--capture-every", "0"}, 0, "", every(1)},
      {{"--capture-every", "1"}, 0, "", every(1)},
      {{"--capture-every", "-7"}, 0, "", every(1)},
      {{"--capture-every", "2"}, 0, "", every(2)},
      {{"--capture-every", "12fps"}, 0, "", every(12)},
      {{"--capture-every", " +8"}, 0, "", every(8)},
      {{"--capture-every", "abc"}, 2, "invalid stoi argument", nullptr},
      {{"--capture-every", ""}, 2, "invalid stoi argument", nullptr},
      {{"--capture-every", "2147483648"}, 2, "stoi argument out of range", nullptr},
      {{"--capture-every", "-99999999999999999999"}, 2, "stoi argument out of range", nullptr},
      // Exit after: above 0 only.
      {{"--exit-after", "2.5s"}, 0, "", [](const LaunchOptions& o) { EXPECT_EQ(o.exitAfter, 2.5); }},
      {{"--exit-after", "0"}, 2, kExitAfterError, nullptr},
      {{"--exit-after", "-3"}, 2, kExitAfterError, nullptr},
      {{"--exit-after", "nan"}, 2, kExitAfterError, nullptr},
      {{"--exit-after", "soon"}, 2, "invalid stod argument", nullptr},
      {{"--exit-after", "1e999"}, 2, "stod argument out of range", nullptr},
      // Instance id.
      {{"--instance-id", "run-1.2_x"}, 0, "", [](const LaunchOptions& o) { EXPECT_EQ(o.instanceId, "run-1.2_x"); }},
      {{"--instance-id", std::string(64, 'a')}, 0, "", nullptr},
      {{"--instance-id", std::string(65, 'a')}, 2, kInstanceError, nullptr},
      {{"--instance-id", "a/b"}, 2, kInstanceError, nullptr},
      {{"--instance-id", ""}, 2, kInstanceError, nullptr},
      {{"--instance-id", "caf\xC3\xA9"}, 2, kInstanceError, nullptr},
      // Words are compared exactly.
      {{"--quality", "performance"}, 0, "", [](const LaunchOptions& o) { EXPECT_EQ(o.quality, 0); }},
      {{"--quality", "quality"}, 0, "", [](const LaunchOptions& o) { EXPECT_EQ(o.quality, 2); }},
      {{"--quality", "Quality"}, 2, "--quality expects performance, balanced or quality", nullptr},
      {{"--idle-denoise", "on"}, 0, "", [](const LaunchOptions& o) { EXPECT_EQ(o.idleDenoise, 1); }},
      {{"--idle-denoise", "ON"}, 2, "--idle-denoise expects on or off", nullptr},
      {{"--Version"}, 2, "unknown argument --Version", nullptr},
      // Positional package path: one only; "/" starts a path, not an option.
      {{"a.halvane"}, 0, "", package("a.halvane")},
      {{"/data/a.halvane"}, 0, "", package("/data/a.halvane")},
      {{"a.halvane", "b.halvane"}, 2, "unknown argument b.halvane", nullptr},
      {{"--package", "a.halvane", "b.halvane"}, 2, "unknown argument b.halvane", nullptr},
      {{"--info", "a.halvane", "b.halvane"}, 2, "unknown argument b.halvane", nullptr},
      {{"a.halvane", "--package", "b.halvane"}, 0, "", package("b.halvane")},
      {{"--package", "a.halvane", "--package", "b.halvane"}, 0, "", package("b.halvane")},
      {{"--info", "x.halvane"}, 0, "",
       [](const LaunchOptions& o) {
         // --info sets the mode and takes the package path as its value, so both fields are
         // checked. That path fills the same place as a positional one, which is why a further
         // path after it is refused in a row above.
         EXPECT_EQ(o.mode, LaunchMode::info);
         EXPECT_EQ(o.packagePath, "x.halvane");
       }},
      // A value is the next argument, whatever it looks like.
      {{"--camera"}, 2, "missing value after --camera", nullptr},
      {{"--camera", "--hidden"}, 0, "",
       [](const LaunchOptions& o) {
         EXPECT_EQ(o.camera, "--hidden");
         // The argument taken as the camera name must not be read a second time as an option.
         EXPECT_FALSE(o.hidden);
       }},
      {{"--camera", "2", "--camera", "Lobby"}, 0, "", [](const LaunchOptions& o) { EXPECT_EQ(o.camera, "Lobby"); }},
      {{"-x"}, 2, "unknown argument -x", nullptr},
      {{"-"}, 2, "unknown argument -", nullptr},
      {{""}, 2, "unknown argument ", nullptr},
      {{"--bad\xFF"}, 2, "unknown argument --bad\xEF\xBF\xBD", nullptr},
      // Reserved options: code 3 at once, whatever follows; an earlier bad argument ends the parse first.
      {{"--headless"}, 3, "--headless" + kReserved, nullptr},
      {{"--headless", "--bogus"}, 3, "--headless" + kReserved, nullptr},
      {{"--hidden", "--control-endpoint"}, 3, "--control-endpoint" + kReserved, nullptr},
      {{"--frame-endpoint", "tcp://x"}, 3, "--frame-endpoint" + kReserved, nullptr},
      {{"--bogus", "--headless"}, 2, "unknown argument --bogus", nullptr},
      // Modes: the last one wins.
      {{"--version", "--help"}, 0, "", mode(LaunchMode::help)},
      {{"--help", "--version"}, 0, "", mode(LaunchMode::version)},
      {{"-h"}, 0, "", mode(LaunchMode::help)},
      {{"/?"}, 0, "", mode(LaunchMode::help)},
      {{"-?"}, 0, "", mode(LaunchMode::help)},
      {{"--help-all"}, 0, "", mode(LaunchMode::helpAll)},
      {{"--register-file-type"}, 0, "", mode(LaunchMode::registerFileType)},
      {{"--unregister-file-type"}, 0, "", mode(LaunchMode::unregisterFileType)},
      {{"--warm-shaders", "--info", "p.halvane", "--version"}, 0, "", mode(LaunchMode::version)},
      {{"--version", "--warm-shaders"}, 0, "", mode(LaunchMode::warmShaders)},
      {{"--fullscreen", "--windowed"}, 0, "", [](const LaunchOptions& o) { EXPECT_EQ(o.fullscreen, 0); }},
      {{"--windowed", "--fullscreen"}, 0, "", [](const LaunchOptions& o) { EXPECT_EQ(o.fullscreen, 1); }},
  };
  for (const Case& c : cases) {
    std::string label;
    // The brackets keep an empty argument visible in a failure message: {"--capture-every", ""}
    // gives "[--capture-every] [] ".
    for (const auto& a : c.args) label += "[" + a + "] ";
    SCOPED_TRACE(label);
    const ParseOutcome r = parse(c.args);
    // EXPECT rather than ASSERT, because ASSERT would leave the whole test at the first bad row
    // and hide the results of the later ones.
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.error, c.error);
    // A line that was refused against expectation is already reported by its code; checking its
    // options too would only add follow-on failures. Calling an empty check would throw
    // std::bad_function_call.
    if (c.check && r.code == 0) c.check(r.options);
  }
}

// Calls the parser directly, since parse() starts with an empty error string and could not show
// that old text is removed.
TEST(CommandLine, ErrorTextIsClearedOnSuccess) {
  LaunchOptions options;
  std::string error = "left over";
  const char* argv[] = {"halvane-player", "--hidden"};
  EXPECT_EQ(player::parseCommandLine(2, argv, options, error), 0);
  EXPECT_EQ(error, "");
}

}  // namespace

namespace {

TEST(CommandLine, NumbersReadTheSameUnderADecimalCommaLocale) {
  // Copied into a std::string because the buffer behind setlocale's result may be overwritten by
  // the next call.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // A failed setlocale leaves the locale as it was, so the skip has nothing to restore.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  // With a decimal comma, a locale-dependent conversion would stop at the point and read 2.5 as 2.
  // "1.000" must give 1, not a thousand with a grouping point.
  const ParseOutcome r = parse({"--exit-after", "2.5", "--capture-every", "1.000"});
  // Reading stops at the comma and yields 0, which is not above 0, so the range message is
  // expected. If the comma counted, 0.5 would be accepted.
  const ParseOutcome comma = parse({"--exit-after", "0,5"});
  // Restored before the first assertion: a failing ASSERT returns at once and would leave the
  // German locale to the tests that follow in this process.
  std::setlocale(LC_ALL, saved.c_str());
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.options.exitAfter, 2.5);
  EXPECT_EQ(r.options.captureEvery, 1);
  EXPECT_EQ(comma.code, 2);
  EXPECT_EQ(comma.error, "--exit-after expects seconds > 0");
}

}  // namespace

}  // namespace command_line_test
