/*
 * Checks what the program answers before it really starts: help, version and command-line errors,
 * each with its exit code, output text and message boxes. answer() runs the real parser, passes
 * its result to player::answerEarlyModes with string streams in place of the console, and collects
 * everything in an EarlyRun. An empty code means that nothing was answered and the start goes on.
 * Boxes are scripted inside answer(), so no window is needed; the last test goes without the
 * script to see what happens when there is no display.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/early_modes.h"
#include "app/launch_options.h"
#include "platform/ui_message_box.h"

namespace early_modes_test {

namespace {

// The usage texts as the program must print them, byte for byte.
const std::string kShortUsage =
    "Usage: halvane-player [project.halvane] [options]\n"
    "  --camera <number|name>      start at this camera (default: the project's home camera)\n"
    "  --resolution <W>x<H>        render resolution, e.g. 1920x1080\n"
    "  --quality performance|balanced|quality\n"
    "  --fullscreen | --windowed\n"
    "  --version                   print the version\n"
    "  --help                      this text (--help-all: every option)\n"
    "Logs: ~/.local/share/Halvane Player/logs. Settings: ~/.config/Halvane Player/player.ini.\n";

// Opens with its own title line, unlike the short text, and lists the exit codes at the end. A new
// or changed option has to be entered here as well, since the comparison is exact.
const std::string kFullUsage =
    "Halvane Player (halvane-player) [project.halvane | project folder | manifest.json] [options]\n"
    "  --package <path>            package to open (same as the first argument)\n"
    "  --camera <index|name>       start camera (default: the package's home camera)\n"
    "  --resolution <W>x<H>        render resolution (default: settings, else the package default)\n"
    "  --quality performance|balanced|quality\n"
    "  --fullscreen | --windowed   --vsync\n"
    "  --idle-denoise on|off       OIDN denoise of the refined image when the view stops (default: settings, else on)\n"
    "  --log-dir <dir>             text log + events.jsonl (default ~/.local/share/Halvane Player/logs)\n"
    "  --session-dir <dir>         per-session temp folder (default $TMPDIR/Halvane Player/<instance>)\n"
    "  --instance-id <id>          names the session's log / event / temp files (default <time>-<pid>)\n"
    "  --cache-dir <dir>           unpacked package folder (default: this process's temp folder in the Halvane\n"
    "                              cache folder, deleted at exit)\n"
    "  --settings <file.ini> | --no-settings   per-user settings (default ~/.config/Halvane Player/player.ini)\n"
    "  --input-script <file>       timed commands (tests / demos)\n"
    "  --capture-frames <dir> [--capture-every N]   PNG frames through the frame-sink seam (readback)\n"
    "  --exit-after <seconds>      quit after this many seconds of rendering\n"
    "  --walk-log <file.csv>       walk mode: every frame's feet position (verification)\n"
    "  --verify-hashes             SHA-256 check of every package file (archives are always verified when unpacked)\n"
    "  --hidden                    do not show the window (automation)\n"
    "  --no-register               do not register the .halvane file type on first run\n"
    "  --register-file-type | --unregister-file-type   per-user .halvane association (XDG), then exit\n"
    "  --info <package>            print the manifest summary, then exit\n"
    "  --warm-shaders              compile every shader for this GPU once (the Setup runs it), then exit\n"
    "  Reserved for the streaming build (exit code 3 today): --headless --control-endpoint <url> --frame-endpoint <url>\n"
    "Exit codes: 0 ok, 1 error, 2 usage, 3 not implemented, 4 GPU requirements, 5 package error.\n";

// Stands before both help texts, but not before the version line or a usage error. The version
// number is repeated in the expected version lines below, so all of them change together.
const std::string kHeader = "Halvane Player 0.8.0-beta.1.1 by Tarsel\n\n";

// Compares the bare texts; the header is added only when help is answered, which HelpTexts covers.
TEST(UsageText, ShortAndFullTextsAreExact) {
  EXPECT_EQ(player::shortUsageText(), kShortUsage);
  EXPECT_EQ(player::fullUsageText(), kFullUsage);
}

// The result of one answered command line. Comparing code with a number also fails when it is
// empty, so EXPECT_EQ(r.code, 0) proves both that an answer was given and that it was 0.
struct EarlyRun {
  std::optional<int> code;
  std::string out;
  std::string err;
  std::vector<platform::ui::ShownMessageBox> boxes;
};

// Parses the arguments and answers the early modes with the given stream usability; message
// boxes are answered by script and recorded.
EarlyRun answer(const std::vector<std::string>& args, bool outUsable = true, bool errUsable = true) {
  std::vector<const char*> argv{"halvane-player"};
  for (const auto& a : args) argv.push_back(a.c_str());
  player::LaunchOptions options;
  std::string error;
  // Not checked here: a refused line is a normal input, and its code and error text go on to
  // answerEarlyModes.
  const int parsed = player::parseCommandLine(static_cast<int>(argv.size()), argv.data(), options, error);
  std::ostringstream out, err;
  // The two flags only state whether a stream counts as usable. The string streams record what is
  // written in either case.
  player::ConsoleStreams streams{out, err, outUsable, errUsable};
  // The script must be in place before the call and ended after it, because ending it returns the
  // recorded boxes.
  platform::ui::scriptMessageBoxAnswers({platform::ui::kIdOk});
  EarlyRun run;
  run.code = player::answerEarlyModes(parsed, error, options, streams);
  run.boxes = platform::ui::endMessageBoxScript();
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(EarlyModes, VersionLine) {
  const EarlyRun r = answer({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Halvane Player 0.8.0-beta.1.1 (package format 1)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.boxes.empty());
}

TEST(EarlyModes, HelpTexts) {
  for (const char* option : {"--help", "-h", "/?", "-?"}) {
    SCOPED_TRACE(option);
    const EarlyRun r = answer({option});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kHeader + kShortUsage);
    EXPECT_TRUE(r.boxes.empty());
  }
  // Same header as the short help, but followed by the full text.
  const EarlyRun all = answer({"--help-all"});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.out, kHeader + kFullUsage);
  // The last mode option wins.
  EXPECT_EQ(answer({"--version", "--help"}).out, kHeader + kShortUsage);
  EXPECT_EQ(answer({"--help-all", "--version"}).out, "Halvane Player 0.8.0-beta.1.1 (package format 1)\n");
}

// The error stream gets the program name, the parser's message, an empty line and the short usage.
// The output stream stays empty, so a caller that reads it never takes an error for a result.
TEST(EarlyModes, UsageErrorsGoToTheErrorStream) {
  const EarlyRun r = answer({"--quality", "Quality"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Halvane Player: --quality expects performance, balanced or quality\n\n" + kShortUsage);
  EXPECT_TRUE(r.boxes.empty());

  // The parse ends at the reserved option, so the --version behind it neither prints a line nor
  // turns the code into 0.
  const EarlyRun reserved = answer({"--headless", "--version"});
  EXPECT_EQ(reserved.code, 3);
  EXPECT_EQ(reserved.out, "");
  // The same sentence is expected by the parser's own tests, so a new wording has to be entered in
  // both places.
  EXPECT_EQ(reserved.err,
            "Halvane Player: --headless is reserved for the streaming build of Halvane Player and is not "
            "implemented in this version\n\n" +
                kShortUsage);
}

// The box carries the parser's message and a closing sentence but not the usage text; the program
// name moves from the message to the caption.
TEST(EarlyModes, WithoutAnErrorStreamTheErrorAlsoShowsInABox) {
  const EarlyRun r = answer({"-x"}, true, false);
  EXPECT_EQ(r.code, 2);
  // ASSERT, because the lines below index boxes[0] and must not run on an empty vector.
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_EQ(r.boxes[0].text, "unknown argument -x\n\nHalvane Player could not start with these options.");
  EXPECT_EQ(r.boxes[0].caption, "Halvane Player");
  EXPECT_EQ(r.boxes[0].type, platform::ui::kMbIconError);

  // The option stands here without a value and still gives code 3, not the code 2 of a missing
  // value: it is refused before a value is looked for.
  const EarlyRun reserved = answer({"--frame-endpoint"}, true, false);
  EXPECT_EQ(reserved.code, 3);
  EXPECT_EQ(reserved.boxes.size(), 1u);
  // An unusable output stream alone does not matter to an error.
  EXPECT_TRUE(answer({"-x"}, false, true).boxes.empty());
}

// The box shows exactly what the stream would get, header included, with the information icon
// where errors use the error icon. Only the output flag is off here, so help does not depend on
// the error stream.
TEST(EarlyModes, WithoutAnOutputStreamHelpAlsoShowsInABox) {
  const EarlyRun r = answer({"--help-all"}, false, true);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_EQ(r.boxes[0].text, kHeader + kFullUsage);
  EXPECT_EQ(r.boxes[0].caption, "Halvane Player");
  EXPECT_EQ(r.boxes[0].type, platform::ui::kMbIconInformation);
  // The version line has no box.
  EXPECT_TRUE(answer({"--version"}, false, false).boxes.empty());
}

TEST(EarlyModes, OtherModesGoOn) {
  // The type is spelled out because a nested braced list has none that auto could deduce. The
  // first entry is the empty command line.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"a.halvane", "--hidden"}, {"--info", "a.halvane"}, {"--warm-shaders"}, {"--register-file-type"}}) {
    // All of these lines parse without error; a refused one would come back with code 2 and fail
    // the next check.
    const EarlyRun r = answer(args);
    EXPECT_FALSE(r.code.has_value());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// Calls answerEarlyModes directly, because answer() would script the boxes and so hide the path
// without a display.
TEST(EarlyModes, NoDisplayMeansNoBoxAndNoToolkit) {
  // Test runs have no display: the box is skipped and no application object is made.
  ASSERT_FALSE(platform::ui::hasDisplay());
  // If another test has already made the application object, the final check could no longer tell
  // who created it.
  if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "another test of this process made one";
  std::ostringstream out, err;
  // Both streams are marked unusable, so the error and the help below each reach the point where a
  // box would be shown.
  player::ConsoleStreams streams{out, err, false, false};
  player::LaunchOptions options;
  EXPECT_EQ(player::answerEarlyModes(2, "unknown argument -x", options, streams), 2);
  // The same options are used again with a mode set; the parse code is now 0, so the mode decides
  // the answer.
  options.mode = player::LaunchMode::help;
  EXPECT_EQ(player::answerEarlyModes(0, "", options, streams), 0);
  // Even a yes/no question returns at once, with 0, instead of waiting for an answer that nobody
  // can give.
  EXPECT_EQ(platform::ui::messageBox(nullptr, "text", "caption", platform::ui::kMbYesNo), 0);
  // Stays last, since any of the calls above could have created the object.
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

}  // namespace

}  // namespace early_modes_test
