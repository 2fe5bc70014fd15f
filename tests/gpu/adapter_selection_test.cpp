// Adapter selection: the HALVANE_GPU rules against lists of several adapters, the indirect display
// twins, the automatic policy and the lines and environment the choice leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "gpu/adapter_selection.h"
#include "gpu_test_support.h"
#include "platform/environment.h"
#include "platform/text.h"

namespace adapter_selection_test {

using namespace gpu_test;
using platform::cpu_device::AdapterSpec;
using ::testing::ElementsAre;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
// Compared as a whole string. It stands alone when automatic choice runs unprompted, and follows a
// "HALVANE_GPU '...' ...; " prefix when a user value was tried first and gave no usable adapter.
constexpr const char* kAuto = "auto: first DXR 1.1 GPU in Windows high-performance order";

// The default tier 11 shows up in the log as dxr11=1. Tests pass 0 or 10 for a GPU that must not
// qualify, and set the software and indirectDisplay flags afterwards on the returned spec.
AdapterSpec adapter(const char16_t* name, std::uint64_t luid, std::uint32_t vendor, std::uint32_t device,
                    std::uint32_t raytracingTier = 11) {
  AdapterSpec a;
  a.name = name;
  a.luid = luid;
  a.vendorId = vendor;
  a.deviceId = device;
  a.dedicatedVideoMemory = 2048 * kMiB;
  a.sharedSystemMemory = 1024 * kMiB;
  a.raytracingTier = raytracingTier;
  return a;
}

// Four adapters in high-performance order: two of one name, one without DXR 1.1, one whose name holds
// a number and a LUID text.
std::vector<AdapterSpec> fourAdapters() {
  // The position in this list is the adapter's order. Entry 2 differs from entry 0 by a trailing
  // space in its name, which the log lines drop but the raw description keeps, so a test can tell
  // which of the two was chosen.
  return {adapter(u"NVIDIA GeForce RTX 4070", 0x000000010000A000ull, 0x10de, 0x2786),
          adapter(u"Intel(R) UHD Graphics 770", 0x000000000000B000ull, 0x8086, 0x4680, 0),
          adapter(u"NVIDIA GeForce RTX 4070 ", 0x000000020000C000ull, 0x10de, 0x2786),
          adapter(u"Card 1234 luid:00000009-00000001", 0x000000000000D000ull, 0x1002, 0x73bf)};
}

struct Selection {
  std::string chosen;  // the chosen adapter's description, "" for none
  std::string select;  // the GPU SELECT line
  std::vector<std::string> adapterLines;
  std::optional<std::string> gpuAfter;  // HALVANE_GPU after the choice
};

// Runs one complete selection. The adapter list and HALVANE_GPU have to be in place before the
// reset and the log capture has to be open before adapterChoice(), since that call does the work
// and writes the lines.
Selection select(std::vector<AdapterSpec> adapters, std::optional<std::string> gpuValue) {
  platform::cpu_device::setAdaptersForTesting(std::move(adapters));
  if (gpuValue) platform::setEnvironment("HALVANE_GPU", *gpuValue);
  else platform::unsetEnvironment("HALVANE_GPU");
  // The choice is kept after the first call, so without this reset a later case would get the
  // adapter picked for an earlier one.
  gpu::resetAdapterChoiceForTesting();
  LogCapture log;
  Selection s;
  // A null result is legitimate when the adapter list is empty; chosen then stays "".
  if (ComPtr<IDXGIAdapter1> a = gpu::adapterChoice()) {
    DXGI_ADAPTER_DESC1 desc{};
    EXPECT_EQ(a->GetDesc1(&desc), S_OK);
    s.chosen = platform::utf16ToUtf8(desc.Description);
  }
  const std::vector<std::string> selects = log.starting("GPU SELECT ");
  // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that returns a
  // value. The emptiness test below therefore guards front().
  EXPECT_EQ(selects.size(), 1u);
  if (!selects.empty()) s.select = selects.front();
  s.adapterLines = log.starting("GPU ADAPTER ");
  // Read only after the choice, because a successful selection rewrites the variable to the
  // adapter's LUID text.
  s.gpuAfter = platform::environmentValue("HALVANE_GPU");
  return s;
}

// Relies on reason being the last field of the line. The marker is 9 characters long, and the
// tenth character subtracted is the closing quote: in `x reason="ab"` at is 1 and the size 13, so
// 2 characters are taken from position 10.
std::string reasonOf(const std::string& select) {
  const std::size_t at = select.find(" reason=\"");
  return at == std::string::npos ? "" : select.substr(at + 9, select.size() - at - 10);
}
// Takes the word after the 8-character marker up to the next space. In `x source=env r` the marker
// is at 1, the value starts at 9 and the space is at 12, which gives 3 characters.
std::string sourceOf(const std::string& select) {
  const std::size_t at = select.find(" source=");
  return at == std::string::npos ? "" : select.substr(at + 8, select.find(' ', at + 8) - at - 8);
}

class AdapterSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::unsetEnvironment("HALVANE_GPU_INDIRECT");
    platform::cpu_device::restoreAdapters();
  }
  // The adapter list, the kept choice and the environment are shared by the whole process.
  // HALVANE_GPU needs clearing even after tests that never set it, because the selection itself
  // may have published a LUID there.
  void TearDown() override {
    platform::cpu_device::restoreAdapters();
    gpu::resetAdapterChoiceForTesting();
    platform::unsetEnvironment("HALVANE_GPU");
  }
};

// Each row is a fresh selection over the same four adapters. A "#2" suffix picks the second
// adapter of that name, which is entry 2, while "#3" finds none as there are only two.
// "LUID:2-c000" means high part 2 and low part C000, thus 0x000000020000C000. "Rtx" fits two
// adapters and the first one wins.
TEST_F(AdapterSelection, UserValuesPickByIndexLuidNameAndPart) {
  const std::string rtx = "NVIDIA GeForce RTX 4070";
  const std::string second = "NVIDIA GeForce RTX 4070 ";
  // Index 1 does name an adapter, but one without DXR 1.1, so the reason tells what was asked for
  // before it gives the automatic rule.
  const std::string intelNote = "HALVANE_GPU '1' is Intel(R) UHD Graphics 770 without DXR 1.1; ";
  struct Case {
    std::optional<std::string> value;
    std::string chosen;
    std::string source;
    std::string reason;
  } cases[] = {
      {std::nullopt, rtx, "auto", kAuto},
      {"2", second, "env", "HALVANE_GPU '2'"},
      {"1", rtx, "auto", intelNote + kAuto},
      // Four digits are no index; the value is matched as a name.
      {"1234", "Card 1234 luid:00000009-00000001", "env", "HALVANE_GPU '1234'"},
      {"5", rtx, "auto", std::string("HALVANE_GPU '5' matches no GPU; ") + kAuto},
      {"luid:00000002-0000C000", second, "env", "HALVANE_GPU 'luid:00000002-0000C000'"},
      {"LUID:2-c000", second, "env", "HALVANE_GPU 'LUID:2-c000'"},
      {"0x000000020000c000", second, "env", "HALVANE_GPU '0x000000020000c000'"},
      // A LUID that names no adapter is not looked for among the names.
      {"luid:00000009-00000001", rtx, "auto", std::string("HALVANE_GPU 'luid:00000009-00000001' matches no GPU; ") + kAuto},
      // A high part above 32 bits is refused, not cut to adapter 0's LUID.
      {"luid:100000001-0000A000", rtx, "auto", std::string("HALVANE_GPU 'luid:100000001-0000A000' matches no GPU; ") + kAuto},
      {" nvidia geforce rtx 4070 #2\t", second, "env", "HALVANE_GPU ' nvidia geforce rtx 4070 #2\t'"},
      {"NVIDIA GeForce RTX 4070#3", rtx, "auto", std::string("HALVANE_GPU 'NVIDIA GeForce RTX 4070#3' matches no GPU; ") + kAuto},
      {"nvidia geforce rtx 4070", rtx, "env", "HALVANE_GPU 'nvidia geforce rtx 4070'"},
      {"Rtx", rtx, "env", "HALVANE_GPU 'Rtx'"},
      {"1234 LUID", "Card 1234 luid:00000009-00000001", "env", "HALVANE_GPU '1234 LUID'"},
      {"aUtO", rtx, "auto", kAuto},
      {" \t\r\n", rtx, "auto", kAuto},
      // A value of 256 characters or more counts as unset.
      {std::string(256, 'x'), rtx, "auto", kAuto},
      {std::string(255, 'x'), rtx, "auto", "HALVANE_GPU '" + std::string(255, 'x') + "' matches no GPU; " + kAuto},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const Selection s = select(fourAdapters(), c.value);
    EXPECT_EQ(s.chosen, c.chosen);
    EXPECT_EQ(sourceOf(s.select), c.source);
    // The expected text goes through logSafe as well, because the logged reason is expected in
    // that form; one value in the table contains a tab.
    EXPECT_EQ(reasonOf(s.select), platform::logSafe(c.reason));
  }
}

TEST_F(AdapterSelection, TheChoiceIsLoggedAndPublishedAsItsLuid) {
  const Selection s = select(fourAdapters(), "2");
  EXPECT_THAT(s.adapterLines,
              ElementsAre("GPU ADAPTER 0 NVIDIA GeForce RTX 4070 luid:00000001-0000A000 vram_mb=2048 dxr11=1 order=0",
                          "GPU ADAPTER 1 Intel(R) UHD Graphics 770 luid:00000000-0000B000 vram_mb=2048 dxr11=0 order=1",
                          "GPU ADAPTER 2 NVIDIA GeForce RTX 4070 luid:00000002-0000C000 vram_mb=2048 dxr11=1 order=2",
                          "GPU ADAPTER 3 Card 1234 luid:00000009-00000001 luid:00000000-0000D000 vram_mb=2048 dxr11=1 "
                          "order=3"));
  EXPECT_EQ(s.select,
            "GPU SELECT NVIDIA GeForce RTX 4070 luid:00000002-0000C000 vram_mb=2048 source=env reason=\"HALVANE_GPU '2'\"");
  // The index "2" has been replaced by a LUID, which identifies the adapter without depending on
  // its place in the list.
  EXPECT_EQ(s.gpuAfter, "luid:00000002-0000C000");

  // The published value chooses the same adapter again, in this process or a child.
  gpu::resetAdapterChoiceForTesting();
  LogCapture log;
  // The result is not needed here. The log line shows both the adapter and the reason, which now
  // quotes the published LUID instead of the index.
  gpu::adapterChoice();
  EXPECT_THAT(log.starting("GPU SELECT "),
              ElementsAre("GPU SELECT NVIDIA GeForce RTX 4070 luid:00000002-0000C000 vram_mb=2048 source=env "
                          "reason=\"HALVANE_GPU 'luid:00000002-0000C000'\""));
}

TEST_F(AdapterSelection, SoftwareAdaptersAreSkippedButCountInTheOrder) {
  AdapterSpec basic = adapter(u"Basic Render Driver", 0x1111, 0x1414, 0x8c, 0);
  basic.software = true;
  const Selection s = select({basic, adapter(u"GPU A", 0x2222, 0x10de, 1)}, std::nullopt);
  // The two numbers differ on purpose: the leading 0 counts listed adapters only, while order=1 is
  // the place in the full list, where the software adapter holds 0.
  EXPECT_THAT(s.adapterLines, ElementsAre("GPU ADAPTER 0 GPU A luid:00000000-00002222 vram_mb=2048 dxr11=1 order=1"));
  EXPECT_EQ(s.chosen, "GPU A");
}

TEST_F(AdapterSelection, IndirectDisplayTwinsAreHiddenUnlessAskedFor) {
  // Shares vendor 0x10de and device 0x2786 with GPU A, though its name and LUID differ. The lone
  // adapter below shares its ids with no other entry and so has to stay listed, even though it is
  // indirect as well.
  AdapterSpec mirror = adapter(u"Mirror of A", 0x3333, 0x10de, 0x2786);
  mirror.indirectDisplay = true;
  AdapterSpec lone = adapter(u"Lone virtual", 0x4444, 0x1414, 0x5);
  lone.indirectDisplay = true;
  const std::vector<AdapterSpec> list = {adapter(u"GPU A", 0x1111, 0x10de, 0x2786), adapter(u"GPU B", 0x2222, 0x8086, 2),
                                         mirror, lone};
  EXPECT_FALSE(gpu::isIndirectDisplay(0x3333));  // not in the list in use yet

  {
    platform::cpu_device::setAdaptersForTesting(list);
    EXPECT_TRUE(gpu::isIndirectDisplay(0x3333));
    EXPECT_FALSE(gpu::isIndirectDisplay(0x1111));
    EXPECT_FALSE(gpu::isIndirectDisplay(0x9999));
    LogCapture log;
    const gpu::AdapterList listed = gpu::skipIndirectAdapters();
    // Compares every captured line, so the call may log the skipped twin and nothing else.
    EXPECT_THAT(log.lines(), ElementsAre("GPU ADAPTER skipped Mirror of A luid:00000000-00003333 (indirect display "
                                         "adapter; the GPU itself is listed)"));
    // Fatal, because infos[2] is read next. Four adapters minus the hidden twin leave three, in
    // both lists.
    ASSERT_EQ(listed.infos.size(), 3u);
    ASSERT_EQ(listed.adapters.size(), 3u);
    EXPECT_EQ(listed.infos[2].name, "Lone virtual");
    // Hiding the twin at place 2 leaves a gap: the third listed adapter keeps its original place
    // 3.
    EXPECT_EQ(listed.infos[2].order, 3);
    EXPECT_TRUE(listed.infos[2].indirect);
  }

  platform::setEnvironment("HALVANE_GPU_INDIRECT", "1");
  const Selection s = select(list, std::nullopt);
  ASSERT_EQ(s.adapterLines.size(), 4u);
  // The indirect=1 field is written for indirect adapters only; the exact comparison for GPU A
  // below would fail if it appeared there.
  EXPECT_EQ(s.adapterLines[2], "GPU ADAPTER 2 Mirror of A luid:00000000-00003333 vram_mb=2048 dxr11=1 order=2 indirect=1");
  EXPECT_EQ(s.adapterLines[0], "GPU ADAPTER 0 GPU A luid:00000000-00001111 vram_mb=2048 dxr11=1 order=0");
}

// Tier 10 is below what the automatic choice accepts. The adapter is still returned as a fallback,
// marked source=none.
TEST_F(AdapterSelection, WithoutAFitAdapterTheFirstListedIsTakenAndNothingIsPublished) {
  const Selection s = select({adapter(u"Old GPU", 0x5555, 0x10de, 7, 10)}, std::nullopt);
  EXPECT_EQ(s.chosen, "Old GPU");
  EXPECT_EQ(s.select,
            "GPU SELECT Old GPU luid:00000000-00005555 vram_mb=2048 source=none reason=\"no hardware GPU with DXR 1.1\"");
  EXPECT_EQ(s.gpuAfter, std::nullopt);

  const Selection named = select({adapter(u"Old GPU", 0x5555, 0x10de, 7, 10)}, "old");
  EXPECT_EQ(reasonOf(named.select), "HALVANE_GPU 'old' is Old GPU without DXR 1.1; no hardware GPU with DXR 1.1");
  // The user's text matched by name but the adapter did not qualify, so the variable keeps "old"
  // and is not replaced by a LUID.
  EXPECT_EQ(named.gpuAfter, "old");
}

TEST_F(AdapterSelection, WithNoHardwareAdapterTheFirstAdapterOfAllIsTaken) {
  AdapterSpec basic = adapter(u"Basic Render Driver", 0x1111, 0x1414, 0x8c, 0);
  basic.software = true;
  const Selection software = select({basic}, std::nullopt);
  EXPECT_EQ(software.chosen, "Basic Render Driver");
  // A software adapter gets no GPU ADAPTER line even when it ends up being the one chosen.
  EXPECT_TRUE(software.adapterLines.empty());
  EXPECT_EQ(software.select, "GPU SELECT Basic Render Driver luid:00000000-00001111 vram_mb=2048 source=none "
                             "reason=\"no hardware GPU with DXR 1.1\"");

  // With an empty list there is no adapter to return, yet select() still expects exactly one GPU
  // SELECT line.
  const Selection nothing = select({}, std::nullopt);
  EXPECT_EQ(nothing.chosen, "");
  EXPECT_FALSE(gpu::adapterChoice());
  EXPECT_FALSE(gpu::selectedAdapter3());
}

TEST_F(AdapterSelection, ConcurrentFirstCallsShareOneSelection) {
  platform::cpu_device::setAdaptersForTesting(fourAdapters());
  gpu::resetAdapterChoiceForTesting();
  LogCapture log;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<IDXGIAdapter1*> seen(4);
  // The index is captured by value because the loop changes i while threads run. Only the raw
  // address is kept, for comparison and not for use.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = gpu::adapterChoice().Get(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(log.starting("GPU SELECT ").size(), 1u);
  for (IDXGIAdapter1* a : seen) EXPECT_EQ(a, seen[0]);
}

// Needs no fixture, as these functions work on text alone. In the "luid:" form both halves are
// hexadecimal, of 1 to 16 digits with a value that fits 32 bits: 1 and A000 give
// 0x000000010000A000. The "0x" form is one 64-bit number.
TEST(AdapterLuidText, ParsesAndFormats) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> luid;
  } cases[] = {
      {"luid:00000001-0000A000", 0x000000010000A000ull},
      {"LUID:ffffffff-FFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
      {"luid:0000000000000001-2", 0x0000000100000002ull},  // 16 digits, value within 32 bits
      {"0xABCDEF0123456789", 0xABCDEF0123456789ull},
      {"luid:1-", std::nullopt},
      {"luid:-1", std::nullopt},
      {"luid:12345", std::nullopt},  // no "-"
      {"luid:", std::nullopt},
      {"luid:1-100000000", std::nullopt},  // above 32 bits
      {"luid:1-00000000000000001", std::nullopt},  // 17 digits
      {"luid:1-2g", std::nullopt},
      {"0x", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"1234", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gpu::parseAdapterLuid(c.text), c.luid);
  }
  // Each half is padded to eight uppercase digits, whatever its value.
  EXPECT_EQ(gpu::luidText(0x000000010000A000ull), "luid:00000001-0000A000");
  // The high half has its top bit set, so the round trip also covers values that would be negative
  // as a signed 32-bit number.
  EXPECT_EQ(gpu::parseAdapterLuid(gpu::luidText(0x89ABCDEF01234567ull)), 0x89ABCDEF01234567ull);
  // Blanks inside the text stay; only both ends are trimmed.
  EXPECT_EQ(gpu::trimWhitespace(" \t\r\nname x \n"), "name x");
  EXPECT_EQ(gpu::trimWhitespace(" \t\r\n"), "");
}

}  // namespace

}  // namespace adapter_selection_test
