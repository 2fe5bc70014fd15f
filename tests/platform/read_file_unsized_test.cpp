// readFile on files that report no size in advance, such as those below /proc.

#include <gtest/gtest.h>

#include "platform/files.h"

namespace read_file_unsized_test {

namespace {

TEST(ReadFileUnsized, ReadsProcFilesToTheirEnd) {
  const std::string text = platform::readFile("/proc/self/status");
  EXPECT_NE(text.find("Name:"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST(ReadFileUnsized, TheLimitHoldsForUnsizedFiles) {
  EXPECT_THROW(platform::readFile("/proc/self/status", 16), platform::SystemError);
}

}  // namespace

}  // namespace read_file_unsized_test
