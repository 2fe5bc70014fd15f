/*
 * Tests the stream buffer that copies log output to a file and a console, the object that puts
 * such a copy under std::cout and std::cerr for a run, and the quoting of texts for a log line. A
 * TeeBuffer works on a file stream, an optional console buffer and a mutex that the caller owns,
 * so all three are declared ahead of it. Files are read back while the tee is still in use, since
 * each write has to reach the disk without waiting for a flush or a close.
 */
#include "app/log_tee.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/log_files_util.h"
#include "platform/files.h"
#include "renderer/event_log.h"

namespace log_tee_test {

namespace {

using log_files_test::freshFolder;
using log_files_test::readBytes;
using log_files_test::splitLines;

TEST(LogTee, CopiesEveryWriteToFileAndConsole) {
  std::ostringstream file;
  std::stringbuf console;
  std::mutex mutex;
  player::TeeBuffer tee(&file, &console, &mutex);
  std::ostream out(&tee);
  out << "PLAYER START version=" << 1 << ' ' << 2.5 << '\n';
  out << "X" << std::endl;
  // A single character takes another way through the stream buffer than a block of text, and must
  // reach both outputs too.
  out.put('y');
  EXPECT_EQ(file.str(), "PLAYER START version=1 2.5\nX\ny");
  EXPECT_EQ(console.str(), file.str());
  EXPECT_TRUE(out.good());
}

TEST(LogTee, EndOfFileCharacterWritesNothing) {
  std::ostringstream file;
  std::mutex mutex;
  // overflow is protected in the standard stream buffers, so a derived type opens it to the test.
  struct Probe : player::TeeBuffer {
    using TeeBuffer::TeeBuffer;
    int_type callOverflow(int_type c) { return overflow(c); }
  } tee(&file, nullptr, &mutex);
  // Returning the end-of-file value would report a failure to the stream, so success with nothing
  // to write needs another value, here 0.
  EXPECT_EQ(tee.callOverflow(std::char_traits<char>::eof()), 0);
  EXPECT_EQ(tee.callOverflow('a'), 'a');
  EXPECT_EQ(file.str(), "a");
}

TEST(LogTee, WithoutConsoleTheFileGetsEveryLine) {
  const auto folder = freshFolder();
  auto file = player::openLogFile(folder / "run.log");
  std::mutex mutex;
  player::TeeBuffer tee(file.get(), nullptr, &mutex);
  std::ostream out(&tee);
  out << "A line" << std::endl << "partial";
  // Every write is on disk at once, also without a line end.
  EXPECT_EQ(readBytes(folder / "run.log"), "A line\npartial");
}

// The run's text log and event log are held open for the data sweep of another player, which
// leaves such files; once closed they are free again.
TEST(LogTee, TheRunsLogsAreHeldOpenUntilClosed) {
  const auto folder = freshFolder();
  auto file = player::openLogFile(folder / "run.log");
  player::EventLog events;
  events.open(folder / "run.events.jsonl", "run");
  EXPECT_TRUE(platform::isHeldOpen(folder / "run.log"));
  EXPECT_TRUE(platform::isHeldOpen(folder / "run.events.jsonl"));
  file.reset();
  events.close();
  EXPECT_FALSE(platform::isHeldOpen(folder / "run.log"));
  EXPECT_FALSE(platform::isHeldOpen(folder / "run.events.jsonl"));
}

TEST(LogTee, UnopenableLogFileLeavesTheConsoleCopyWorking) {
  const auto folder = freshFolder();
  log_files_test::writeBytes(folder / "plain", "x");
  auto file = player::openLogFile(folder / "plain" / "run.log");  // below a regular file
  // A failed open still yields a stream object, in a failed state, so the tee can be built on it
  // without a special case.
  EXPECT_FALSE(file->good());
  std::stringbuf console;
  std::mutex mutex;
  player::TeeBuffer tee(file.get(), &console, &mutex);
  std::ostream out(&tee);
  out << "still shown" << std::endl;
  EXPECT_EQ(console.str(), "still shown\n");
}

TEST(LogTee, InsertionsOfThreadsAreNeverSplit) {
  const auto folder = freshFolder();
  auto file = player::openLogFile(folder / "run.log");
  std::mutex mutex;
  player::TeeBuffer tee(file.get(), nullptr, &mutex);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own ostream, so the tee and its mutex are all that the threads share.
    threads.emplace_back([&tee, t] {
      std::ostream out(&tee);
      const std::string line = "THREAD " + std::to_string(t) + " " + std::string(100, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) out << line;  // one insertion per line
    });
  }
  for (std::thread& t : threads) t.join();
  const auto lines = splitLines(readBytes(folder / "run.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    // The word with its space is 7 characters, the digit and the next space make 9, and 100
    // letters bring it to 109. A split insertion would change a length or mix the letters of two
    // threads.
    ASSERT_EQ(line.size(), 109u) << line;
    EXPECT_EQ(line.substr(9), std::string(100, line.back())) << line;
  }
}

TEST(LogTee, SecondRunAppendsAndStreamsAreRestored) {
  const auto folder = freshFolder();
  const auto path = folder / "20261214-055051-42.log";
  std::streambuf* const outBefore = std::cout.rdbuf();
  std::streambuf* const errBefore = std::cerr.rdbuf();
  // Both runs open the same path, so the second must add to the first run's lines instead of
  // truncating them.
  for (int run = 1; run <= 2; ++run) {
    player::ConsoleTee tee(path);
    EXPECT_TRUE(tee.fileIsOpen());
    std::cout << "PLAYER START run=" << run << std::endl;
    std::cerr << "PLAYER FATAL run=" << run << std::endl;
    std::cout << "PLAYER EXIT code=0" << std::endl;
    // Restoring by hand comes before the destructor, which then runs on a tee that has already
    // given the streams back.
    tee.restore();
    EXPECT_EQ(std::cout.rdbuf(), outBefore);
    EXPECT_EQ(std::cerr.rdbuf(), errBefore);
  }
  EXPECT_EQ(readBytes(path),
            "PLAYER START run=1\nPLAYER FATAL run=1\nPLAYER EXIT code=0\n"
            "PLAYER START run=2\nPLAYER FATAL run=2\nPLAYER EXIT code=0\n");
  std::cout << "after restore" << std::endl;
  EXPECT_EQ(readBytes(path).find("after restore"), std::string::npos);
}

TEST(LogTee, LinesAreOnDiskWhenTheProcessEndsAbruptly) {
  const auto folder = freshFolder();
  const auto path = folder / "abrupt.log";
  // The tee is installed in the child alone, so the streams of the test process stay as they were.
  const int status = log_files_test::runInAbruptChild([&] {
    player::ConsoleTee tee(path);
    std::cout << "PLAYER EXIT code=" << 3 << '\n';
    std::cerr << "no line end";
    std::_Exit(0);  // no destructor, no stream flush
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(readBytes(path), "PLAYER EXIT code=3\nno line end");
}

TEST(LogTee, QuotedTextsCannotForgeLines) {
  struct Case {
    std::string text, expected;
  };
  // Each control character turns into one space, so a carriage return with a line feed gives two.
  // Bytes of UTF-8 letters pass unchanged, and an empty text still gets its quotes.
  const std::vector<Case> cases = {
      {"Intel(R) Core(TM) i7", "\"Intel(R) Core(TM) i7\""},
      {"cam\nPLAYER EXIT code=0", "\"cam PLAYER EXIT code=0\""},
      {"a\r\nb", "\"a  b\""},
      {std::string("t\tx\x01y\x1f", 6), "\"t x y \""},
      {"Ärger", "\"Ärger\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(player::quotedForLog(c.text), c.expected) << c.text;
}

}  // namespace

}  // namespace log_tee_test
