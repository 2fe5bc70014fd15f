/*
 * Checks the text, environment and folder helpers and the switches read at startup. Most tests set
 * a process-wide environment variable and then call the function that reads it. Variables that
 * readStartupSwitches looks at are unset after use, since a leftover value would reach later tests
 * in the same process. That function parses the environment anew on each call, while
 * startupSwitches keeps its first result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "renderer/startup_switches.h"
#include "scene/text_helpers.h"
#include "platform/cpu_features.h"
#include "platform/environment.h"
#include "renderer/read_env_digit.h"

namespace text_helpers_test {

namespace {

TEST(TextHelpers, ToUtf8) {
  EXPECT_EQ(player::toUtf8(std::u16string(u"\u00C4")), "\xC3\x84");
  EXPECT_EQ(player::toUtf8(std::u16string()), "");
  EXPECT_EQ(player::toUtf8(std::string()), "");
  // Embedded zero characters stay; an unpaired surrogate becomes U+FFFD.
  EXPECT_EQ(player::toUtf8(std::u16string_view(u"a\0b", 3)), std::string("a\0b", 3));
  const char16_t lone[] = {u'x', static_cast<char16_t>(0xD800), u'y'};
  EXPECT_EQ(player::toUtf8(std::u16string_view(lone, 3)), "x\xEF\xBF\xBDy");
  // Narrow text and paths come out as well-formed UTF-8.
  EXPECT_EQ(player::toUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The byte FF cannot occur in UTF-8, so it is replaced by EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(player::toUtf8(std::string("bad\xFF")), "bad\xEF\xBF\xBD");
  EXPECT_EQ(player::toUtf8(std::filesystem::path("/a/\xC3\x84.halvane")), "/a/\xC3\x84.halvane");
}

TEST(TextHelpers, GetEnvironmentString) {
  const char* name = "HALVANE_TEST_TEXT_HELPERS";
  platform::unsetEnvironment(name);
  EXPECT_EQ(player::getEnvironmentString(name), "");
  // A variable set to nothing reads the same as an unset one, so callers cannot tell the two
  // apart.
  platform::setEnvironment(name, "");
  EXPECT_EQ(player::getEnvironmentString(name), "");
  platform::setEnvironment(name, "value \xC3\xA9");
  EXPECT_EQ(player::getEnvironmentString(name), "value \xC3\xA9");
  // 32,767 UTF-16 units fit the buffer; one more does not.
  const std::string longest = std::string(32765, 'a') + "\xC3\xA9\xC3\xA9";
  // The limit counts UTF-16 units, not bytes: 32765 letters and two accented characters make 32767
  // units but 32769 bytes. Beyond the limit the result is empty, not a shortened value.
  platform::setEnvironment(name, longest);
  EXPECT_EQ(player::getEnvironmentString(name), longest);
  platform::setEnvironment(name, longest + "b");
  EXPECT_EQ(player::getEnvironmentString(name), "");
  platform::unsetEnvironment(name);
}

// Needs TMPDIR to be set and the test program to be named test_app.
TEST(TextHelpers, ExecutableAndKnownFolders) {
  EXPECT_EQ(player::executablePath().filename(), "test_app");
  // A missing roaming profile folder is created.
  const std::filesystem::path roaming = std::filesystem::path(std::getenv("TMPDIR")) / "profile" / "Roaming";
  // If the folder were already there, the check after the call would not prove that
  // knownFolderPath created it.
  ASSERT_FALSE(std::filesystem::exists(roaming));
  platform::setEnvironment("APPDATA", roaming.string());
  EXPECT_EQ(player::knownFolderPath(platform::KnownFolder::roamingAppData), roaming);
  EXPECT_TRUE(std::filesystem::is_directory(roaming));
}

TEST(TextHelpers, CaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(player::upperCase("C:/Temp/caf\xC3\xA9-1"), "C:/TEMP/CAF\xC3\xA9-1");
  // The two bytes of the accented capital stay as they are while the ASCII letters on both sides
  // change, so the length in bytes is kept.
  EXPECT_EQ(player::lowerCase("QUALITY \xC3\x84Z"), "quality \xC3\x84z");
  EXPECT_EQ(player::lowerCase(""), "");
}

TEST(StartupSwitches, DigitsFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    int expected;
  };
  // Only a single character from 0 to 7 counts. "8" is out of range, "12" is not cut to its first
  // digit, a leading blank is not skipped, and each of them gives the fallback 5.
  const Case cases[] = {{nullptr, 5}, {"", 5}, {"0", 0}, {"7", 7}, {"8", 5}, {"12", 5}, {" 3", 5}, {"a", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      platform::setEnvironment("HALVANE_TEST_DIGIT", c.value);
    } else {
      platform::unsetEnvironment("HALVANE_TEST_DIGIT");
    }
    EXPECT_EQ(readEnvDigit("HALVANE_TEST_DIGIT", 5), c.expected);
  }
}

TEST(StartupSwitches, Defaults) {
  // Values inherited from the calling shell would hide the defaults.
  platform::unsetEnvironment("HALVANE_DEEP_NEE");
  platform::unsetEnvironment("HALVANE_DEEP_NEE_MOVING");
  platform::unsetEnvironment("HALVANE_BC_SCALAR");
  const player::StartupSwitches s = player::readStartupSwitches();
  EXPECT_EQ(s.deepNeeMovingLevel, 1);
  EXPECT_EQ(s.deepNeeLevel, 0);
  EXPECT_EQ(s.bcEncoderAvx2, platform::processorHasAvx2());

  // "12" falls back to 0 rather than being read as 1, and the 4 given to the other variable in the
  // same step shows that each is judged on its own.
  platform::setEnvironment("HALVANE_DEEP_NEE", "12");
  platform::setEnvironment("HALVANE_DEEP_NEE_MOVING", "4");
  EXPECT_EQ(player::readStartupSwitches().deepNeeLevel, 0);
  EXPECT_EQ(player::readStartupSwitches().deepNeeMovingLevel, 4);
  platform::setEnvironment("HALVANE_DEEP_NEE", "8");
  EXPECT_EQ(player::readStartupSwitches().deepNeeLevel, 0);
  platform::setEnvironment("HALVANE_DEEP_NEE", "3");
  EXPECT_EQ(player::readStartupSwitches().deepNeeLevel, 3);
  platform::unsetEnvironment("HALVANE_DEEP_NEE");
  platform::unsetEnvironment("HALVANE_DEEP_NEE_MOVING");
}

TEST(StartupSwitches, ScalarBlockCompression) {
  // Up to seven bytes starting with "1" keep the encoder scalar; eight bytes do not count.
  const struct {
    const char* value;
    bool scalar;
  } cases[] = {{"1", true}, {"1111111", true}, {"1yes", true}, {"11111111", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    platform::setEnvironment("HALVANE_BC_SCALAR", c.value);
    // The switch can only turn AVX2 off. On a processor without it both branches expect false.
    EXPECT_EQ(player::readStartupSwitches().bcEncoderAvx2, c.scalar ? false : platform::processorHasAvx2());
  }
  platform::unsetEnvironment("HALVANE_BC_SCALAR");
}

TEST(StartupSwitches, ReadOnceAndStatusText) {
  const player::StartupSwitches& first = player::startupSwitches();
  // An earlier call in this process may already have fixed the switches, so the test picks a valid
  // digit that differs from the kept level: 5 if that is 6, otherwise 6. Reading the environment
  // again would then show up as a changed level.
  platform::setEnvironment("HALVANE_DEEP_NEE", first.deepNeeLevel == 6 ? "5" : "6");
  EXPECT_EQ(player::startupSwitches().deepNeeLevel, first.deepNeeLevel);
  platform::unsetEnvironment("HALVANE_DEEP_NEE");

  // Holds only while nothing in this process has set the status yet, and the text set next remains
  // after the test.
  EXPECT_EQ(player::dlssRayReconstructionStatus(), "DLSS Ray Reconstruction not probed yet");
  player::setDlssRayReconstructionStatus("DLSS Ray Reconstruction unavailable");
  EXPECT_EQ(player::dlssRayReconstructionStatus(), "DLSS Ray Reconstruction unavailable");
}

}  // namespace

}  // namespace text_helpers_test
