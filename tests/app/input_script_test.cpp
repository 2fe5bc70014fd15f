/*
 * Checks the way from script text to released input actions. parseInputScript turns lines of the
 * form "<seconds> <command> <arguments>" into ScriptEntry values, each with a time, an InputAction
 * and, for a fly, a duration, and sorts them by time; a line it cannot accept ends the whole parse
 * with a runtime_error naming that line. ScriptedInputSource takes such entries, or the path of a
 * script file, and hands the actions out through poll, which moves its own clock on by the step it
 * is given. The source tests therefore depend on the order of their polls and on the clock left by
 * the earlier ones.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/input_action.h"
#include "app/scripted_input_source.h"

namespace input_script_test {

namespace {

using player::InputAction;
using player::ScriptEntry;

// A kind is known by its position in this list, so camera is 7 and sun is 34, and the line table
// further down uses these bare numbers. A kind inserted in the middle would shift the ones after
// it.
TEST(InputActions, KindNames) {
  const std::vector<std::string> names = {
      "orbit",       "pan",         "dolly",         "look",          "fly",          "speed",
      "home",        "camera",      "step-camera",   "mood",          "quality",      "resolution",
      "fullscreen",  "walk",        "eye-height",    "help",          "strip",        "open",
      "screenshot",  "save-view",   "rename-view",   "delete-view",   "export-views", "focal-length",
      "vertical-correction", "video", "video-add",   "video-remove",  "video-move",   "video-duration",
      "video-clear", "video-play",  "video-export",  "video-cancel",  "sun",          "quit"};
  ASSERT_EQ(names.size(), 36u);
  for (int kind = 0; kind < 36; ++kind) EXPECT_EQ(player::inputActionName(kind), names[kind]) << kind;
  // Numbers outside 0 to 35 fall back to the name of the last kind; -1 and 36 are the nearest on
  // either side. Both sides are C strings here, so EXPECT_STREQ is needed to compare the text and
  // not the pointers.
  for (int kind : {-1, 36, 1000, INT32_MIN}) EXPECT_STREQ(player::inputActionName(kind), "quit");

  // An action not yet filled in carries amount -1 and not 0, since 0 already has a meaning: off
  // for a switch, performance for the quality.
  const InputAction a;
  EXPECT_EQ(a.x, 0.0f);
  EXPECT_EQ(a.w, 0.0f);
  EXPECT_EQ(a.amount, -1);
  EXPECT_EQ(a.text, "");
  EXPECT_STREQ(a.source, "local");
}

// A negative request flips the current state: -1 on false gives true, -5 on true gives false. 1
// and 0 set the state against what it was before, and 2 does not turn an off state on.
TEST(InputActions, SwitchStates) {
  EXPECT_TRUE(player::switchState(-1, false));
  EXPECT_FALSE(player::switchState(-5, true));
  EXPECT_TRUE(player::switchState(1, false));
  EXPECT_FALSE(player::switchState(0, true));
  EXPECT_FALSE(player::switchState(2, false));
}

// Case does not matter, but the whole argument must match, so "on off" is not on. An unknown word
// gives -1 and no error, the same value that switchState takes as a flip; "walk yes" and "strip
// toggle" are therefore accepted lines in the table below.
TEST(InputScript, SwitchArguments) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"on", 1},  {"ON", 1},  {"1", 1},   {"True", 1},  {"off", 0}, {"0", 0},
      {"FALSE", 0}, {"yes", -1}, {"", -1}, {"on off", -1}, {"2", -1}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(player::parseScriptSwitch(text), expected) << text;
}

// The message for a known command whose arguments are missing, out of range or not numbers. Lines
// are counted from 1.
std::string invalid(int line, const std::string& command) {
  return "Input script line " + std::to_string(line) + ": invalid arguments for " + command;
}
// The message for a line that does not split into a finite time and a command word: "home" has no
// time, "1" has no command, and 1e999 overflows a double.
std::string expectedFormat(int line) {
  return "Input script line " + std::to_string(line) + ": expected '<seconds> <command>'";
}

struct LineCase {
  std::string line;
  std::string error;  // empty: accepted
  // Runs only on an accepted entry. The rows that expect an error pass nullptr, which leaves the
  // function empty.
  std::function<void(const ScriptEntry&)> check;
};

// Checks kind, numbers, amount and text of the action in one go.
auto act(int kind, float x, float y, float z, int amount, std::string text = "") {
  // Captures by value, since the parameters are gone by the time the table loop calls the check.
  return [=](const ScriptEntry& e) {
    EXPECT_EQ(e.action.kind, kind);
    EXPECT_EQ(e.action.x, x);
    EXPECT_EQ(e.action.y, y);
    EXPECT_EQ(e.action.z, z);
    // The parser leaves w at 0 in the rows checked here; ScriptedInputSource puts the seconds of a
    // step into it while a fly runs.
    EXPECT_EQ(e.action.w, 0.0f);
    EXPECT_EQ(e.action.amount, amount);
    EXPECT_EQ(e.action.text, text);
    EXPECT_STREQ(e.action.source, "script");
  };
}

TEST(InputScript, TableOfLines) {
  // Resolutions pass from 320x180 up to 7680x4320, and one pixel more in width is refused. A
  // number too large for a float, such as 1e39, is refused as well. The optional numbers of
  // videoexport are more lenient: after "wide" the 24 is not taken either, and both stay 0. A "#"
  // opens a comment only in the first column, so with spaces before it the line is an error.
  const std::vector<LineCase> cases = {
      {"2 camera 3", "", act(7, 0, 0, 0, 3)},
      {"2 camera 3rd floor", "", act(7, 0, 0, 0, -1, "3rd floor")},
      {"2 camera -1", "", act(7, 0, 0, 0, -1)},
      {"2 camera 99999999999", "", act(7, 0, 0, 0, -1, "99999999999")},
      {"2 camera", invalid(1, "camera"), nullptr},
      {"2 camera   ", invalid(1, "camera"), nullptr},
      {"0 WALK On", "", act(13, 0, 0, 0, 1)},
      {"0 walk yes", "", act(13, 0, 0, 0, -1)},
      {"0 walk", "", act(13, 0, 0, 0, -1)},
      {"1 resolution 1280x720", "", act(11, 1280, 720, 0, -1)},
      {"1 resolution 320x180", "", act(11, 320, 180, 0, -1)},
      {"1 resolution 7680x4320", "", act(11, 7680, 4320, 0, -1)},
      {"1 resolution 300x200", invalid(1, "resolution"), nullptr},
      {"1 resolution 7681x4320", invalid(1, "resolution"), nullptr},
      {"1 resolution 1280x4400", invalid(1, "resolution"), nullptr},
      {"1 resolution 1280", invalid(1, "resolution"), nullptr},
      {"1 quality Balanced", "", act(10, 0, 0, 0, 1)},
      {"1 quality performance", "", act(10, 0, 0, 0, 0)},
      {"1 quality QUALITY", "", act(10, 0, 0, 0, 2)},
      {"1 quality high", invalid(1, "quality"), nullptr},
      {"1 quality", invalid(1, "quality"), nullptr},
      {"1 speed 0", invalid(1, "speed"), nullptr},
      {"1 speed 1.5", "", act(5, 1.5f, 0, 0, -1)},
      {"1 speed 1e39", invalid(1, "speed"), nullptr},
      {"1 eyeheight 3.5", invalid(1, "eyeheight"), nullptr},
      {"1 eyeheight 0.3", "", act(14, 0.3f, 0, 0, -1)},
      {"1 eyeheight 3", "", act(14, 3, 0, 0, -1)},
      {"1 sunstep 15", "", act(34, 15, 0, 0, 2)},
      {"1 sunstep 15 -5", "", act(34, 15, -5, 0, 2)},
      {"1 sunstep", invalid(1, "sunstep"), nullptr},
      {"1 sun 120 45", "", act(34, 120, 45, 0, 0)},
      {"1 sun 120", invalid(1, "sun"), nullptr},
      {"1 sundrag -4 2", "", act(34, -4, 2, 0, 1)},
      {"1 sunreset", "", act(34, 0, 0, 0, 3)},
      {"1 renameview 2    Top floor", "", act(20, 0, 0, 0, 2, "Top floor")},
      {"1 renameview 2", invalid(1, "renameview"), nullptr},
      {"1 renameview x name", invalid(1, "renameview"), nullptr},
      {"1 videoexport \"C:\\My Videos\\walk through.mp4\" 1920 24", "",
       act(32, 1920, 0, 24, -1, "C:\\My Videos\\walk through.mp4")},
      {"1 videoexport \"C:\\My Videos\\walk through.mp4\"", "", act(32, 0, 0, 0, -1, "C:\\My Videos\\walk through.mp4")},
      {"1 videoexport out.mp4 1280", "", act(32, 1280, 0, 0, -1, "out.mp4")},
      {"1 videoexport out.mp4 wide 24", "", act(32, 0, 0, 0, -1, "out.mp4")},
      {"1 videoexport", invalid(1, "videoexport"), nullptr},
      {"1 orbit 10 -5", "", act(0, 10, -5, 0, -1)},
      {"1 orbit 10", invalid(1, "orbit"), nullptr},
      {"1 pan 1.5e1 2 extra words", "", act(1, 15, 2, 0, -1)},
      {"1 look -3 4", "", act(3, -3, 4, 0, -1)},
      {"1 dolly 2", "", act(2, 2, 0, 0, -1)},
      {"1 dolly two", invalid(1, "dolly"), nullptr},
      {"1 home", "", act(6, 0, 0, 0, -1)},
      {"1 mood 2", "", act(9, 0, 0, 0, 2)},
      {"1 mood Evening Light", "", act(9, 0, 0, 0, -1, "Evening Light")},
      {"1 mood", "", act(9, 0, 0, 0, -1)},
      {"1 fullscreen off", "", act(12, 0, 0, 0, 0)},
      {"1 help 1", "", act(15, 0, 0, 0, 1)},
      {"1 strip toggle", "", act(16, 0, 0, 0, -1)},
      {"1 screenshot shots/a b.png", "", act(18, 0, 0, 0, -1, "shots/a b.png")},
      {"1 screenshot", invalid(1, "screenshot"), nullptr},
      {"1 open", "", act(17, 0, 0, 0, -1)},
      {"1 open /data/p.halvane", "", act(17, 0, 0, 0, -1, "/data/p.halvane")},
      {"1 quit now", "", act(35, 0, 0, 0, -1)},
      {"1 saveview", "", act(19, 0, 0, 0, -1)},
      {"1 saveview North side", "", act(19, 0, 0, 0, -1, "North side")},
      {"1 deleteview 3", "", act(21, 0, 0, 0, 3)},
      {"1 deleteview", invalid(1, "deleteview"), nullptr},
      {"1 exportviews views.json", "", act(22, 0, 0, 0, -1, "views.json")},
      {"1 exportviews", invalid(1, "exportviews"), nullptr},
      {"1 focal 50", "", act(23, 50, 0, 0, -1)},
      {"1 focal 0.5", invalid(1, "focal"), nullptr},
      {"1 focaldrag -12", "", act(23, -12, 0, 0, 1)},
      {"1 video on", "", act(25, 0, 0, 0, 1)},
      {"1 vertical false", "", act(24, 0, 0, 0, 0)},
      {"1 videoadd 2", "", act(26, 0, -1, 0, 2)},
      {"1 videoadd Entrance", "", act(26, 0, -1, 0, -1, "Entrance")},
      {"1 videoadd", invalid(1, "videoadd"), nullptr},
      {"1 videoremove 1", "", act(27, 0, 0, 0, 1)},
      {"1 videoduration 1 2.5", "", act(29, 2.5f, 0, 0, 1)},
      {"1 videoduration 1 0", invalid(1, "videoduration"), nullptr},
      {"1 videoclear", "", act(30, 0, 0, 0, -1)},
      {"1 videoplay", "", act(31, 0, 0, 0, -1)},
      {"1 videocancel", "", act(33, 0, 0, 0, -1)},
      {"1 fly 0 1 0 2", "",
       [](const ScriptEntry& e) {
         // Fly needs its own check because its fourth number, 2, goes into the duration of the
         // entry and not into the action, and act does not look at the duration.
         EXPECT_EQ(e.action.kind, 4);
         EXPECT_EQ(e.action.y, 1.0f);
         EXPECT_EQ(e.duration, 2.0);
       }},
      {"1 fly 0 1 0 0", invalid(1, "fly"), nullptr},
      {"1 fly 0 1 0", invalid(1, "fly"), nullptr},
      // Times and command words.
      {"-2.5e-1 home", "", [](const ScriptEntry& e) { EXPECT_EQ(e.time, -0.25); }},
      {"1 Jump", "Input script line 1: unknown command jump", nullptr},
      {"1 video-add 2", "Input script line 1: unknown command video-add", nullptr},
      {"home", expectedFormat(1), nullptr},
      {"1", expectedFormat(1), nullptr},
      {"  # not a comment", expectedFormat(1), nullptr},
      {"\xEF\xBB\xBF" "0 home", expectedFormat(1), nullptr},
      {"1e999 home", expectedFormat(1), nullptr},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      const std::vector<ScriptEntry> entries = player::parseInputScript(c.line + "\n");
      // Reached only when nothing was thrown, so a row that expects an error fails here, with the
      // trace naming its line.
      EXPECT_EQ(c.error, "") << "accepted";
      ASSERT_EQ(entries.size(), 1u);
      if (c.check) c.check(entries[0]);
    } catch (const std::runtime_error& e) {
      // A row that expects success has an empty error text, so a wrong rejection shows the
      // parser's own message in the failure.
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(InputScript, CommentsBlankLinesAndLineNumbers) {
  const std::string script =
      "# a comment\r\n"
      "\n"
      "      \r\n"
      "1 home   \r\n"
      "2 camera \t\n"  // a tab stays: the argument text is not empty
      "3 camera\r\n";
  try {
    player::parseInputScript(script);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Input script line 6: invalid arguments for camera");
  }
  const auto entries = player::parseInputScript("# x\n\n1 home\r\n2 help on   \r\n3 quit");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].action.amount, 1);  // trailing carriage return and spaces removed before the switch
  EXPECT_EQ(entries[2].action.kind, player::kActionQuit);  // the last line needs no line feed
}

// Sorted, the times read -3, 1, 1, 1, 5. The three entries at 1 second keep their file order,
// quit, help, walk, which a plain std::sort would not promise.
TEST(InputScript, EntriesAreSortedStablyByTime) {
  const auto entries = player::parseInputScript("5 home\n1 quit\n1 help on\n-3 strip off\n1 walk\n");
  ASSERT_EQ(entries.size(), 5u);
  const int kinds[] = {player::kActionStrip, player::kActionQuit, player::kActionHelp, player::kActionWalk,
                       player::kActionHome};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(entries[i].action.kind, kinds[i]) << i;
}

// poll takes the step since the last poll, not a point in time, and appends to out, so out is
// cleared between the checks. The clock here runs through 0, 0.99, 1, 11 and 21 seconds.
TEST(ScriptedSource, ReleasesEntriesAsItsClockPasses) {
  player::ScriptedInputSource source(player::parseInputScript("5 home\n1 quit\n1 help on\n-1 strip\n"));
  EXPECT_STREQ(source.name(), "script");
  EXPECT_TRUE(source.isScripted());
  EXPECT_EQ(source.entryCount(), 4u);
  std::vector<InputAction> out;
  source.poll(0.0, out);  // negative times are due at the first poll
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, player::kActionStrip);
  out.clear();
  source.poll(0.99, out);
  EXPECT_TRUE(out.empty());
  source.poll(0.01, out);  // both entries at 1 s, in file order
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, player::kActionQuit);
  EXPECT_EQ(out[1].kind, player::kActionHelp);
  out.clear();
  // The clock jumps from 1 to 11 seconds, past the entry at 5: a late entry is still released, and
  // only once.
  source.poll(10.0, out);
  ASSERT_EQ(out.size(), 1u);
  out.clear();
  source.poll(10.0, out);  // exhausted
  EXPECT_TRUE(out.empty());
}

// A fly is released as one action per poll while it runs, with the seconds of that step in w. This
// one lasts from 3 to 5 seconds, so four steps of 0.5 give an action each and the fifth gives
// none.
TEST(ScriptedSource, FlyRunsForItsWholeDuration) {
  player::ScriptedInputSource source(player::parseInputScript("3 fly 0 1 0 2\n"));
  std::vector<InputAction> out;
  source.poll(2.5, out);
  EXPECT_TRUE(out.empty());
  source.poll(0.5, out);  // reaches 3.0: the fly starts, nothing released yet
  EXPECT_TRUE(out.empty());
  for (int i = 0; i < 4; ++i) {
    out.clear();
    source.poll(0.5, out);
    ASSERT_EQ(out.size(), 1u) << i;
    EXPECT_EQ(out[0].kind, player::kActionFly);
    EXPECT_EQ(out[0].y, 1.0f);
    EXPECT_EQ(out[0].w, 0.5f);
  }
  out.clear();
  source.poll(0.5, out);
  EXPECT_TRUE(out.empty());

  // Uneven steps add up to the duration; a zero step releases nothing.
  player::ScriptedInputSource uneven(player::parseInputScript("0 fly 1 0 0 1\n"));
  // Starts the fly at time 0, so that the count below covers only the six steps that follow.
  uneven.poll(0.0, out);
  out.clear();
  double total = 0.0;
  // After the zero step, 0.3, 0.25 and 0.25 use up 0.8 of the one second. The next step is cut to
  // the 0.2 that remain and the last one finds the fly over, which leaves four actions.
  for (double dt : {0.0, 0.3, 0.25, 0.25, 0.25, 0.25}) uneven.poll(dt, out);
  for (const InputAction& a : out) total += a.w;
  EXPECT_EQ(out.size(), 4u);
  EXPECT_NEAR(total, 1.0, 1e-6);
}

TEST(ScriptedSource, ReadsTheFileOrSaysWhyNot) {
  const std::filesystem::path folder = std::getenv("TMPDIR");
  const std::filesystem::path script = folder / "demo script.txt";
  // The temporary stream is destroyed at the end of this statement, which closes the file, so the
  // text is written out before the source reads it.
  std::ofstream(script, std::ios::binary) << "0 home\n1 quit\n";
  player::ScriptedInputSource source(script);
  EXPECT_EQ(source.entryCount(), 2u);

  // One path does not exist and the other uses a regular file as a folder; both must give the same
  // message with the full path.
  for (const std::filesystem::path& bad : {folder / "missing.txt", script / "below-a-file.txt"}) {
    try {
      player::ScriptedInputSource s(bad);
      FAIL() << "read " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "Cannot read input script " + bad.string());
    }
  }
  const std::filesystem::path broken = folder / "broken.txt";
  std::ofstream(broken, std::ios::binary) << "0 home\n1 dance\n";
  // This file can be read, but its second line has an unknown command. The parse error leaves the
  // constructor, so no source with half a script comes into being.
  EXPECT_THROW(player::ScriptedInputSource s(broken), std::runtime_error);
}

}  // namespace

}  // namespace input_script_test
