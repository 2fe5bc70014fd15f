/*
 * Checks that appendLog sends each line to the main log and, once setLogPath has been given an
 * absolute path, also to that file with a time stamp. The fixture catches the main log in a vector
 * through a test sink and reads the file back line by line, so a test can compare both sides. Sink
 * and path outlive a single test, so TearDown resets both.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/log_line.h"
#include "update/update_log.h"

namespace update_log_test {

namespace {

namespace fs = std::filesystem;

class UpdateLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::path(std::getenv("TMPDIR")) / "log";
    fs::create_directories(folder);
    logFile = folder / "update.log";
    platform::setLogSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(mutex);
      mainLog.push_back(line);
    });
  }
  void TearDown() override {
    // The sink holds this fixture's address and must go before the fixture does.
    platform::setLogSinkForTesting({});
    halvane_update::setLogPath("");
  }

  std::vector<std::string> fileLines() {
    std::vector<std::string> lines;
    std::istringstream in(platform::readFile(logFile));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path folder, logFile;
  // Guards mainLog while threads write; the tests read it without the lock, once appendLog has
  // returned or the threads are joined.
  std::mutex mutex;
  std::vector<std::string> mainLog;
};

TEST_F(UpdateLogTest, MirrorsEveryLineAndStampsTheFile) {
  halvane_update::appendLog("before a path");
  halvane_update::setLogPath(logFile);
  halvane_update::appendLog("check player channel=stable");
  ASSERT_EQ(mainLog.size(), 2u);
  EXPECT_EQ(mainLog[0], "UPDATE before a path");
  EXPECT_EQ(mainLog[1], "UPDATE check player channel=stable");
  const std::vector<std::string> lines = fileLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d check player channel=stable)")))
      << lines[0];

  // A relative path clears it: lines reach the main log only.
  halvane_update::setLogPath("update.log");
  halvane_update::appendLog("main only");
  EXPECT_EQ(fileLines().size(), 1u);
  EXPECT_EQ(mainLog.back(), "UPDATE main only");
}

TEST_F(UpdateLogTest, LineBreaksFromOutsideStayInOneLine) {
  halvane_update::setLogPath(logFile);
  halvane_update::appendLog("manifest stable 1.0.0+x\n2099-01-01 00:00:00 check forged\r\nstatus=available from here");
  ASSERT_EQ(mainLog.size(), 1u);
  EXPECT_EQ(mainLog[0].find('\n'), std::string::npos);
  EXPECT_EQ(mainLog[0].find('\r'), std::string::npos);
  const std::vector<std::string> lines = fileLines();
  ASSERT_EQ(lines.size(), 1u);
  // Each break character turns into one space, so \n leaves one and \r\n leaves two before status.
  // Kept as breaks, the text would read as separate log entries.
  EXPECT_NE(lines[0].find("1.0.0+x 2099-01-01 00:00:00 check forged  status=available"), std::string::npos) << lines[0];
}

TEST_F(UpdateLogTest, StartsAgainOnlyBeyondOneMebibyte) {
  halvane_update::setLogPath(logFile);
  for (const std::uint64_t size : {halvane_update::kUpdateLogLimit, halvane_update::kUpdateLogLimit + 1}) {
    std::ofstream(logFile, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    halvane_update::appendLog("next");
    const std::string text = platform::readFile(logFile);
    if (size == halvane_update::kUpdateLogLimit) {
      // The new line takes 25 bytes: 19 for the stamp, a space, 4 for the word and the line feed.
      // At exactly the limit the file is kept, so it can grow past the limit by a line.
      EXPECT_EQ(text.size(), size + 25) << "kept and appended";
    } else {
      EXPECT_EQ(text.size(), 25u) << "started again";
    }
    EXPECT_EQ(text.substr(text.size() - 6), " next\n");
  }
  // An unopenable log loses the line silently.
  halvane_update::setLogPath(folder / "update.log" / "below-a-file");
  halvane_update::appendLog("lost");
  EXPECT_EQ(mainLog.back(), "UPDATE lost");
}

// What stands at update.log that is not a regular file of the program's own is deleted, never written
// through: a link to another file leaves that file as it was, a dangling link makes no file where it
// points, a named pipe does not hold the writer. The new log is made 0644 whatever the umask.
TEST_F(UpdateLogTest, WritesOnlyIntoItsOwnRegularFile) {
  halvane_update::setLogPath(logFile);
  const fs::path elsewhere = folder / "elsewhere.txt";
  struct Row {
    const char* name;
    std::function<void()> plant;
  };
  const Row rows[] = {
      {"nothing", [] {}},
      {"a link to a file", [&] {
         std::ofstream(elsewhere) << "someone else's\n";
         fs::create_symlink(elsewhere, logFile);
       }},
      {"a dangling link", [&] { fs::create_symlink(elsewhere, logFile); }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(logFile.c_str(), 0644), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes a link itself, not its target. The target goes separately, since the file left by
    // the second row would keep the third row's link from dangling.
    fs::remove(logFile);
    fs::remove(elsewhere);
    row.plant();
    const bool hadElsewhere = fs::exists(elsewhere);
    // With no umask the file's mode is exactly what the program asked for. The mask is
    // process-wide, so it is restored right after the call.
    const mode_t previous = ::umask(0);
    halvane_update::appendLog("own line");
    ::umask(previous);
    // symlink_status does not follow a link; status would call a link to a regular file regular.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logFile)));
    EXPECT_EQ(fs::status(logFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    const std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" own line"), std::string::npos);
    EXPECT_EQ(fs::exists(elsewhere), hadElsewhere);
    if (hadElsewhere) {
      EXPECT_EQ(platform::readFile(elsewhere), "someone else's\n");
    }
  }
}

TEST_F(UpdateLogTest, ThreadsWriteWholeLines) {
  halvane_update::setLogPath(logFile);
  // The 1600 lines, at most 139 bytes each, come to about 222 KB and must fit within
  // kUpdateLogLimit, or the file starts again and the count fails. The pattern below takes the
  // letters a to h, so it allows 8 threads.
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        halvane_update::appendLog("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                  std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = fileLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d thread (\d) line \d+ ([a-h])\2{99})");
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    // Thread 3 must carry the letter d. The pattern has already required 99 repeats of the first
    // letter, so a line mixed from two threads fails.
    EXPECT_EQ(match[2].str()[0], 'a' + std::stoi(match[1].str()));
  }
  EXPECT_EQ(mainLog.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace

}  // namespace update_log_test
