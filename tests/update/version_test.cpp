/*
 * Checks version parsing and ordering with tables of rows, each table run through one loop. The
 * EXPECT macros do not stop a test, so one bad row is reported with its text and the later rows
 * still run. The two tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "update/version.h"

namespace version_test {

namespace {

using halvane_update::compareVersions;
using halvane_update::parseVersion;

TEST(VersionText, ReadsValidAndInvalidTexts) {
  struct Row {
    const char* text;
    bool valid;
  };
  // A numeric part may have 18 digits but not 19, even though 1234567890123456789 would still fit
  // in 64 bits. Digits after the hyphen have no such limit, and text after the plus may even hold
  // a newline.
  const Row rows[] = {
      {"1.2.3", true},          {"v1.2", true},           {"V1.2.3.4", true},       {" \t1.2.3\r\n", true},
      {"1.2.3+build.7", true},  {"1.2.3-rc.1+b\nx", true}, {"1.2.3.4.5", false},     {"1..2", false},
      {"1.2.", false},          {"", false},              {"v", false},             {"1.2.3-", false},
      {"-beta", false},         {"1.2.3-rc..1", false},   {"1.2.3-rc_1", false},    {"1.a.3", false},
      {"1234567890123456789.0", false},                   {"123456789012345678.0", true},
      {"1.2.3-1234567890123456789012345", true},          {"+1.2.3", false},        {"1.-2.3", false},
  };
  for (const Row& row : rows) EXPECT_EQ(parseVersion(row.text).valid, row.valid) << row.text;

  const halvane_update::Version v = parseVersion("1.2");
  // Vector equality also checks the length, so "1.2" must be padded to exactly three numbers.
  EXPECT_EQ(v.numbers, (std::vector<std::uint64_t>{1, 2, 0}));
  EXPECT_TRUE(v.prerelease.empty());
  EXPECT_EQ(parseVersion("0.8.0-beta.1.1").prerelease, (std::vector<std::string>{"beta", "1", "1"}));
  // This value is above 2^53, so parsing through a double would round it and fail here.
  EXPECT_EQ(parseVersion("123456789012345678.0").numbers.front(), 123456789012345678u);
}

TEST(VersionText, ComparesAsTheRulesSay) {
  struct Row {
    const char* a;
    const char* b;
    int expected;
  };
  // Digit runs inside an identifier compare by value: plain text order would put beta10 before
  // beta2, since '1' sorts before '2'.
  const Row rows[] = {
      {"v1.2", "1.2.0", 0},
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.2.3.1", "1.2.3", 1},
      {"1.2.3", "1.2.3.0", 0},
      {"1.02", "1.2", 0},
      {"1.2.3-beta", "1.2.3", -1},
      {"1.2.3-alpha", "1.2.3-beta", -1},
      {"1.2.3-1", "1.2.3-alpha", -1},
      {"1.2.3-beta.2", "1.2.3-beta.10", -1},
      {"1.2.3-beta2", "1.2.3-beta10", -1},
      {"1.2.3-beta", "1.2.3-beta.1", -1},
      {"1.2.3-rc01", "1.2.3-rc1", 0},
      {"1.2.3-Beta", "1.2.3-beta", -1},  // by code unit: upper case first
      {"0.8.0", "0.8.0-beta.1", 1},
      {"2.0.0", "v2.0", 0},
      {"1.2.3.4.5", "0.0.1", -1},  // an invalid version is older than any valid one
      {"nonsense", "1..2", 0},     // two invalid versions are equal
      {"10.0.0", "9.99.99", 1},
      // Long digit identifiers compare by value without overflowing.
      {"1.0.0-1234567890123456789012345", "1.0.0-1234567890123456789012346", -1},
      {"1.0.0-0001234567890123456789012345", "1.0.0-1234567890123456789012345", 0},
      {"1.0.0-rc99999999999999999999999", "1.0.0-rc100000000000000000000000", -1},
      {"1.0.0-1234567890123456789012345", "1.0.0-99", 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(compareVersions(row.a, row.b), row.expected) << row.a << " vs " << row.b;
    // Swapping the arguments must flip the sign exactly, so results other than -1, 0 and 1 fail.
    EXPECT_EQ(compareVersions(row.b, row.a), -row.expected) << row.b << " vs " << row.a;
  }
}

}  // namespace

}  // namespace version_test
