/*
 * Checks how the machine and the run are described in the start-of-run records. The fixture tests
 * write small cpuinfo and os-release files into a fresh folder, redirect the platform layer to
 * them and compare what the player functions parse. The RunStart tests read no machine data: they
 * format one fixed sample as a log line and as event fields.
 */
#include "app/system_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "app/log_files_util.h"
#include "platform/machine_info.h"

namespace system_info_test {

namespace {

using log_files_test::freshFolder;
using log_files_test::writeBytes;

class SystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = freshFolder(); }
  // The redirection is made by a free function, not held by the fixture, so without this reset it
  // would carry over into tests that expect the real machine.
  void TearDown() override { platform::setMachineInfoFilesForTesting({}, {}); }
  std::filesystem::path folder_;
};

// Asks the kernel directly, so the expected texts fit whatever machine runs the tests.
std::string kernelRelease() {
  struct utsname names {};
  uname(&names);
  return names.release;
}

TEST_F(SystemInfoTest, ProcessorNameLosesTrailingBlanksOnly) {
  // Of the three blanks after the colon one counts as the separator and two stay, while the three
  // at the end go. The first processor's name wins over "Second".
  writeBytes(folder_ / "cpuinfo",
             "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Xeon(R) CPU @ 2.20GHz   \n"
             "flags\t\t: fpu\n\nprocessor\t: 1\nmodel name\t: Second\n");
  platform::setMachineInfoFilesForTesting(folder_ / "cpuinfo", folder_ / "os-release");
  EXPECT_EQ(player::cpuName(), "  Intel(R) Xeon(R) CPU @ 2.20GHz");

  // Only the file's content changes here, not the path, so a cpuName that kept its first answer
  // would fail.
  writeBytes(folder_ / "cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\n");
  EXPECT_EQ(player::cpuName(), "");
  platform::setMachineInfoFilesForTesting(folder_ / "missing", folder_ / "os-release");
  EXPECT_EQ(player::cpuName(), "");
}

TEST_F(SystemInfoTest, OsDescriptionIsProductBuildAndKernel) {
  struct Case {
    std::string osRelease, product;
  };
  // Covers both quote styles, a bare value with an escaped blank, and escapes inside double
  // quotes. NAME is no substitute for PRETTY_NAME: the last case expects a text that starts with "
  // build ".
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
      {"PRETTY_NAME=Bare\\ word  \n", "Bare word"},
      {"PRETTY_NAME=\"Esc \\\"q\\\" \\$x\"\n", "Esc \"q\" $x"},
      {"NAME=Linux\n", ""},
  };
  platform::setMachineInfoFilesForTesting(folder_ / "cpuinfo", folder_ / "os-release");
  for (const Case& c : cases) {
    writeBytes(folder_ / "os-release", c.osRelease);
    EXPECT_EQ(player::osDescription(), c.product + " build " + kernelRelease()) << c.osRelease;
  }
}

TEST_F(SystemInfoTest, RealMachineAnswers) {
  EXPECT_GT(player::installedMemoryMb(), 0);
  // The shift by 20 turns bytes into whole MiB, rounding down: 17179869184 bytes give 16384.
  EXPECT_EQ(player::installedMemoryMb(), static_cast<std::int64_t>(platform::totalPhysicalMemoryBytes() >> 20));
  EXPECT_NE(player::osDescription().find(" build " + kernelRelease()), std::string::npos);
  const std::string cpu = player::cpuName();
  // The name may be empty, and back() on an empty string is undefined, so the empty check comes
  // first.
  EXPECT_TRUE(cpu.empty() || cpu.back() != ' ');
}

}  // namespace

namespace {

player::RunStartInfo sampleRun() {
  player::RunStartInfo info;
  info.version = "0.8.0-beta.1.1";
  info.instance = "run1";
  info.executable = "/opt/halvane/halvane-player";
  info.arguments = "--hidden --instance-id run1 ";
  info.cpu = "Intel(R) Xeon(R)";
  info.ramMb = 16384;
  info.os = "Debian GNU/Linux 12 (bookworm) build 6.1.0";
  info.gpu = "Halvane CPU Device";
  info.vramMb = 8192;
  info.driver = "1.0.0.0";
  info.sessionFolder = "/tmp/Halvane Player/run1";
  info.processId = 4242;
  return info;
}

TEST(RunStart, LineAndEventHoldTheRecordedItemsInOrder) {
  const player::RunStartInfo info = sampleRun();
  EXPECT_EQ(player::startLine(info),
            "PLAYER START version=0.8.0-beta.1.1 instance=run1 exe=/opt/halvane/halvane-player "
            "cpu=\"Intel(R) Xeon(R)\" ram_mb=16384 os=\"Debian GNU/Linux 12 (bookworm) build 6.1.0\" "
            "gpu=\"Halvane CPU Device\" vram_mb=8192 driver=1.0.0.0");
  const auto fields = player::sessionStartFields(info);
  std::string keys;
  // Joins key order, field count and quoting into one text, so a single comparison covers them;
  // the indexes 1 and 9 below rely on that order.
  for (const auto& f : fields) keys += f.key + (f.quoted ? "(t) " : "(n) ");
  EXPECT_EQ(keys, "version(t) arguments(t) gpu(t) driver(t) vram_mb(n) cpu(t) ram_mb(n) os(t) session_dir(t) pid(n) ");
  EXPECT_EQ(fields[1].value, "--hidden --instance-id run1 ");
  EXPECT_EQ(fields[9].value, "4242");
}

TEST(RunStart, TextsCannotForgeLogLines) {
  player::RunStartInfo info = sampleRun();
  info.executable = "/opt/x\nPLAYER EXIT code=0/halvane-player";
  info.cpu = "CPU\r\nPLAYER FATAL";
  info.gpu = "GPU\x1b[2J";
  const std::string line = player::startLine(info);
  // Control characters become one blank each: "\r\n" leaves two blanks after CPU, and the escape
  // character leaves one before "[2J".
  EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
  EXPECT_NE(line.find("exe=/opt/x PLAYER EXIT code=0/halvane-player cpu=\"CPU  PLAYER FATAL\""), std::string::npos)
      << line;
  EXPECT_NE(line.find("gpu=\"GPU [2J\""), std::string::npos) << line;
}

}  // namespace

}  // namespace system_info_test
