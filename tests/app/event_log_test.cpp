/*
 * Checks the event log from single values up to whole files: escaping of text, formatting of field
 * values, and the JSON lines that land on disk. The later tests share a fixture that pins the
 * clock, so timestamps can be compared byte for byte. They open a log, write events, then read the
 * file back as raw bytes or parse it line by line. Two of them do their writing in a child
 * process, because they end it abruptly or change its limits. An event that cannot be written is
 * dropped quietly, whereas a log folder that cannot be created makes opening throw.
 */
#include "renderer/event_log.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/log_files_util.h"
#include "platform/clock.h"

namespace event_log_test {

namespace {

using log_files_test::freshFolder;
using log_files_test::readBytes;
using log_files_test::splitLines;
using player::EventField;

// A fixed clock for the tests of whole lines; restored after every test.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2026-12-14T05:50:51.123Z
    clock_.setSystemNow(std::chrono::system_clock::time_point(std::chrono::milliseconds(1797227451123LL)));
    // The platform gets a pointer to this member, so TearDown has to unset it before the fixture
    // and its clock are destroyed.
    platform::setClockForTesting(&clock_);
    folder_ = freshFolder();
  }
  void TearDown() override { platform::setClockForTesting(nullptr); }

  platform::ManualClock clock_;
  std::filesystem::path folder_;
};

TEST(EventEscape, FollowsTheTable) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"q\"b\\t\tc\x01", "q\\\"b\\\\t\\tc\\u0001"},
      {"\n\r", "\\n\\r"},
      {std::string("\0\x1f\x7f", 3), "\\u0000\\u001f\x7f"},
      {"\x0b\x0c\x08", "\\u000b\\u000c\\u0008"},
      {"Ä😀", "Ä😀"},
      // Malformed UTF-8 is repaired so that every line stays valid JSON.
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(player::jsonEscape(c.text), c.expected) << c.text;
}

// Numbers keep six significant digits, so 12.3456789 becomes 12.3457 and 1234567 becomes
// 1.23457e+06. JSON has no NaN or infinity, hence the unquoted null. Text values are stored
// unescaped with quoted set; escaping happens only when the line is written, so a maker that
// escaped as well would double the backslashes.
TEST(EventFields, MakersFormatTheirValues) {
  struct Case {
    EventField field;
    std::string value;
    bool quoted;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {EventField::fromInt("i", -5), "-5", false},
      {EventField::fromInt("i", 0), "0", false},
      {EventField::fromInt("i", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808", false},
      {EventField::fromInt("i", std::numeric_limits<std::int64_t>::max()), "9223372036854775807", false},
      {EventField::fromNumber("n", 0.0), "0", false},
      {EventField::fromNumber("n", 1.5), "1.5", false},
      {EventField::fromNumber("n", 0.1 + 0.2), "0.3", false},
      {EventField::fromNumber("n", -2.25), "-2.25", false},
      {EventField::fromNumber("n", 100000.0), "100000", false},
      {EventField::fromNumber("n", 1234567.0), "1.23457e+06", false},
      {EventField::fromNumber("n", 0.0001), "0.0001", false},
      {EventField::fromNumber("n", 0.00001), "1e-05", false},
      {EventField::fromNumber("n", 12.3456789), "12.3457", false},
      {EventField::fromNumber("n", nan), "null", false},
      {EventField::fromNumber("n", inf), "null", false},
      {EventField::fromNumber("n", -inf), "null", false},
      {EventField::fromBool("b", true), "true", false},
      {EventField::fromBool("b", false), "false", false},
      {EventField::fromText("s", "Ä \"x\""), "Ä \"x\"", true},
      {EventField::fromText("s", ""), "", true},
      {EventField::fromUtf8("s", "a\\b"), "a\\b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.field.value, c.value) << c.field.key << " " << c.value;
    EXPECT_EQ(c.field.quoted, c.quoted) << c.field.key << " " << c.value;
  }
}

TEST_F(EventLogTest, LineHoldsTheFixedMembersThenTheFields) {
  // Neither logs nor deeper exists yet, so open has to create both.
  const auto path = folder_ / "logs" / "deeper" / "run1.events.jsonl";
  player::EventLog log;
  log.open(path, "run1");
  ASSERT_TRUE(log.isOpen());
  // The clock moves after open, so ts shows 51.123 + 1.5 = 52.623 seconds while t counts from the
  // opening and shows 1.500.
  clock_.advance(std::chrono::milliseconds(1500));
  player::writeEvent(log, "session_end",
                     {EventField::fromInt("exit_code", 0),
                      EventField::fromNumber("wall_seconds", std::numeric_limits<double>::quiet_NaN())});
  // The overload taking a pointer writes the same kind of line, and an empty field list must leave
  // no comma after the event name.
  player::writeEvent(&log, "first_frame", {});
  player::writeEvent(log, "error",
                     {EventField::fromUtf8("message", "q\"b\\t\tc\x01"), EventField::fromBool("fatal", true)});
  EXPECT_EQ(readBytes(path),
            "{\"ts\":\"2026-12-14T05:50:52.623Z\",\"t\":1.500,\"instance\":\"run1\",\"event\":\"session_end\","
            "\"exit_code\":0,\"wall_seconds\":null}\n"
            "{\"ts\":\"2026-12-14T05:50:52.623Z\",\"t\":1.500,\"instance\":\"run1\",\"event\":\"first_frame\"}\n"
            "{\"ts\":\"2026-12-14T05:50:52.623Z\",\"t\":1.500,\"instance\":\"run1\",\"event\":\"error\","
            "\"message\":\"q\\\"b\\\\t\\tc\\u0001\",\"fatal\":true}\n");
}

TEST_F(EventLogTest, EveryLineIsValidJsonWhateverTheTexts) {
  const auto path = folder_ / "x.events.jsonl";
  player::EventLog log;
  log.open(path, "id\"\n\xff");
  // The length 11 takes in the ten written bytes and the literal's closing NUL, so the text has a
  // NUL in the middle and another at its end. The repaired form grows to 17, as three bad bytes
  // turn into three bytes each.
  const std::string nasty = std::string("a\xff\xfe\0b\"\\\n\x7f\xC3", 11);
  player::writeEvent(log, "ev\xC0\x80", {EventField::fromText(nasty, nasty), EventField::fromInt("n", 3)});
  const auto lines = splitLines(readBytes(path));
  // The texts contain newlines; one left unescaped would split the event into several lines.
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json event = nlohmann::json::parse(lines[0]);  // throws on invalid UTF-8 or escapes
  EXPECT_EQ(event["instance"], "id\"\n\xEF\xBF\xBD");
  EXPECT_EQ(event["event"], "ev\xEF\xBF\xBD\xEF\xBF\xBD");
  const std::string repaired = std::string("a\xEF\xBF\xBD\xEF\xBF\xBD\0b\"\\\n\x7f\xEF\xBF\xBD", 17);
  // The key went through the same repair as the value, so the lookup has to use the repaired text.
  EXPECT_EQ(event[repaired], repaired);
  EXPECT_EQ(event["n"], 3);
}

TEST_F(EventLogTest, SecondRunAppendsAndRestartsTheTime) {
  const auto path = folder_ / "run1.events.jsonl";
  for (int run = 0; run < 2; ++run) {
    // A new log per pass stands for a new run: it is closed at the end of the pass, and the next
    // open must keep the lines already there.
    player::EventLog log;
    log.open(path, "run1");
    player::writeEvent(log, "session_start", {EventField::fromInt("run", run)});
    clock_.advance(std::chrono::milliseconds(2250));
    player::writeEvent(log, "session_end", {});
  }
  const auto lines = splitLines(readBytes(path));
  ASSERT_EQ(lines.size(), 4u);
  for (int run = 0; run < 2; ++run) {
    const auto start = nlohmann::json::parse(lines[static_cast<std::size_t>(run * 2)]);
    const auto end = nlohmann::json::parse(lines[static_cast<std::size_t>(run * 2 + 1)]);
    EXPECT_EQ(start["run"], run);
    // The raw text is searched because parsing would lose the three fixed decimals. The clock is
    // already 2.250 s further on when the second run opens, yet its t starts at 0.000 again.
    EXPECT_NE(lines[static_cast<std::size_t>(run * 2)].find("\"t\":0.000,"), std::string::npos);
    EXPECT_NE(lines[static_cast<std::size_t>(run * 2 + 1)].find("\"t\":2.250,"), std::string::npos);
  }
}

TEST_F(EventLogTest, LinesAreOnDiskWhenTheProcessEndsAbruptly) {
  const auto path = folder_ / "abrupt.events.jsonl";
  const int status = log_files_test::runInAbruptChild([&] {
    player::EventLog log;
    log.open(path, "run1");
    player::writeEvent(log, "session_end", {EventField::fromInt("exit_code", 0)});
    // _Exit runs no destructors and flushes no stdio buffers, so the line survives only if
    // writeEvent had already handed it to the system.
    std::_Exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  const auto lines = splitLines(readBytes(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["exit_code"], 0);
}

TEST_F(EventLogTest, UnopenedOrFailingLogDropsEvents) {
  player::EventLog never;
  player::writeEvent(never, "heartbeat", {EventField::fromInt("n", 1)});
  // The cast picks the pointer overload; a null log is accepted and the event ignored.
  player::writeEvent(static_cast<player::EventLog*>(nullptr), "heartbeat", {});

  // A path that is a folder cannot be opened: the log stays closed.
  player::EventLog onFolder;
  onFolder.open(folder_, "run1");
  EXPECT_FALSE(onFolder.isOpen());
  player::writeEvent(onFolder, "heartbeat", {});

  // A full disk drops the line without an error.
  player::EventLog full;
  // On Linux this device opens normally but fails each write with ENOSPC, so isOpen is true and
  // only the write goes wrong.
  full.open("/dev/full", "run1");
  ASSERT_TRUE(full.isOpen());
  EXPECT_NO_THROW(player::writeEvent(full, "heartbeat", {EventField::fromInt("n", 1)}));

  player::EventLog closed;
  closed.open(folder_ / "c.events.jsonl", "run1");
  closed.close();
  player::writeEvent(closed, "heartbeat", {});
  // Opening created the file, and the event sent after close must not have reached it.
  EXPECT_EQ(readBytes(folder_ / "c.events.jsonl"), "");
}

// The disk fills in the middle of a line (the file size limit cuts the write as a full disk does),
// then space comes back: the next event starts a line of its own.
TEST_F(EventLogTest, ALineCutShortByAFullDiskLeavesNoFragment) {
  const auto path = folder_ / "full.events.jsonl";
  // The size limit and the ignored signal apply to the whole process, so they are set in a child.
  // With SIGXFSZ ignored, a write beyond the limit returns an error instead of killing the child.
  const int status = log_files_test::runInAbruptChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    player::EventLog log;
    log.open(path, "run1");
    player::writeEvent(log, "session_start", {});
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit open = limit;
    // Leaves room for 40 more bytes, while the next line holds 200 characters of message alone, so
    // its write is cut partway. Only the soft limit is lowered, which lets the process raise it
    // again afterwards.
    limit.rlim_cur = std::filesystem::file_size(path) + 40;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    player::writeEvent(log, "error", {EventField::fromUtf8("message", std::string(200, 'm'))});
    ::setrlimit(RLIMIT_FSIZE, &open);
    player::writeEvent(log, "session_end", {EventField::fromInt("exit_code", 0)});
    std::_Exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  const auto lines = splitLines(readBytes(path));
  // Just session_start and session_end remain: the cut line neither counts as a line nor sticks to
  // the front of the next one.
  ASSERT_EQ(lines.size(), 2u) << readBytes(path);
  for (const std::string& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  EXPECT_EQ(nlohmann::json::parse(lines[1])["event"], "session_end");
}

// A regular file stands where a parent folder is needed. Unlike a path that is itself a folder,
// which only leaves the log closed, this throws, and the error names the folder that could not be
// made.
TEST_F(EventLogTest, FolderThatCannotBeMadeRaisesTheFilesystemError) {
  log_files_test::writeBytes(folder_ / "plain", "x");
  player::EventLog log;
  try {
    log.open(folder_ / "plain" / "logs" / "run1.events.jsonl", "run1");
    FAIL() << "no error";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos) << e.what();
    EXPECT_EQ(e.path1(), folder_ / "plain" / "logs");
    EXPECT_EQ(e.code().value(), ENOTDIR);
  }
  EXPECT_FALSE(log.isOpen());
}

TEST_F(EventLogTest, NumbersIgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string that the returned pointer
  // refers to.
  const std::string saved = previous ? previous : "C";
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);  // a decimal-comma locale
  const auto path = folder_ / "de.events.jsonl";
  player::EventLog log;
  log.open(path, "run1");
  clock_.advance(std::chrono::milliseconds(1250));
  player::writeEvent(log, "render_total", {EventField::fromNumber("seconds", 2.5)});
  // Restored before the check, as the locale is shared by the whole process and would carry over
  // into later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_NE(readBytes(path).find("\"t\":1.250,\"instance\":\"run1\",\"event\":\"render_total\",\"seconds\":2.5}"),
            std::string::npos)
      << readBytes(path);
}

// Four threads write 100 events each through one log without any locking of their own, so
// writeEvent must keep each line in one piece. The 200-character padding makes the lines long
// enough for mixing to show. The order of the lines is left open.
TEST_F(EventLogTest, LinesOfThreadsStayWhole) {
  const auto path = folder_ / "mt.events.jsonl";
  player::EventLog log;
  log.open(path, "run1");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 100; ++i)
        player::writeEvent(log, "heartbeat", {EventField::fromInt("thread", t), EventField::fromText("pad", std::string(200, 'p'))});
    });
  // The file is read only after all writers have finished; otherwise the count of 400 could come
  // up short.
  for (std::thread& t : threads) t.join();
  const auto lines = splitLines(readBytes(path));
  ASSERT_EQ(lines.size(), 400u);
  for (const std::string& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

}  // namespace

}  // namespace event_log_test
