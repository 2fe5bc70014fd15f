#include "app/system_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "app/log_files_util.h"
#include "platform/machine_info.h"

namespace {

using log_files_test::freshFolder;
using log_files_test::writeBytes;

class SystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = freshFolder(); }
  void TearDown() override { platform::setMachineInfoFilesForTesting({}, {}); }
  std::filesystem::path folder_;
};

std::string kernelRelease() {
  struct utsname names {};
  uname(&names);
  return names.release;
}

TEST_F(SystemInfoTest, ProcessorNameLosesTrailingBlanksOnly) {
  writeBytes(folder_ / "cpuinfo",
             "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Xeon(R) CPU @ 2.20GHz   \n"
             "flags\t\t: fpu\n\nprocessor\t: 1\nmodel name\t: Second\n");
  platform::setMachineInfoFilesForTesting(folder_ / "cpuinfo", folder_ / "os-release");
  EXPECT_EQ(player::cpuName(), "  Intel(R) Xeon(R) CPU @ 2.20GHz");

  writeBytes(folder_ / "cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\n");
  EXPECT_EQ(player::cpuName(), "");
  platform::setMachineInfoFilesForTesting(folder_ / "missing", folder_ / "os-release");
  EXPECT_EQ(player::cpuName(), "");
}

TEST_F(SystemInfoTest, OsDescriptionIsProductBuildAndKernel) {
  struct Case {
    std::string osRelease, product;
  };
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
  EXPECT_EQ(player::installedMemoryMb(), static_cast<std::int64_t>(platform::totalPhysicalMemoryBytes() >> 20));
  EXPECT_NE(player::osDescription().find(" build " + kernelRelease()), std::string::npos);
  const std::string cpu = player::cpuName();
  EXPECT_TRUE(cpu.empty() || cpu.back() != ' ');
}

}  // namespace
