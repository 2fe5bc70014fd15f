// The accounting's text and registry rules and the rules by which a renderer adapts to its memory
// budget: breakdown line, standby delay, texture budget and cap hysteresis, DLSS release and restore,
// scene too large, the "TEXTURE IDLE" line and resident sizes.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gpu/vram_accounting.h"
#include "gpu/vram_adaptation.h"
#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "support/log_fields.h"

namespace vram_adaptation_test {

namespace {

namespace va = vram_accounting;
namespace vad = vram_adaptation;
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;

const auto field = &testsupport::logField;

// Collects the log lines written during a test. The sink holds a pointer to the fixture, so
// TearDown must take it out again: a line logged after the fixture is gone would write into freed
// memory.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLogSinkForTesting([this](const std::string& line) { log.push_back(line); });
  }
  void TearDown() override { platform::setLogSinkForTesting(nullptr); }
  std::size_t countStarting(const std::string& prefix) const {
    std::size_t n = 0;
    // Searching backwards from position 0 can only match at the start of the line, so this is a
    // prefix test, and each match adds 1.
    for (const std::string& l : log) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> log;
};

TEST(VramBreakdownLine, EveryKeyInTableOrderWithItsFigures) {
  va::Breakdown b;
  // Category i gets i + 1 MiB, so no two categories have the same figure and a value printed under
  // the wrong key fails the test.
  for (std::uint8_t i = 0; i < va::kCategoryCount; ++i) b.add(i, (i + 1) * MiB, 1);
  b.add(va::kTexAlbedo, MiB, 2);
  EXPECT_EQ(b.counts[va::kTexAlbedo], 3u);
  EXPECT_EQ(b.accountedBytes(), (231 + 1) * MiB);  // 1 + 2 + ... + 21, and one more
  b.localBudget = 300 * MiB;
  // Usage below the accounted sum must give a negative difference, 100 - 232 = -132, which an
  // unsigned subtraction would turn into a huge number.
  b.localUsage = 100 * MiB;  // less than accounted
  b.meshes = 7;
  b.blasEvicted = 2;
  b.outputWidth = 320;
  b.outputHeight = 180;
  b.traceWidth = 160;
  b.traceHeight = 90;
  const std::string line = va::logBreakdown(b, "first-frame");
  EXPECT_EQ(line.rfind("VRAM BREAKDOWN reason=first-frame budget_mb=300 usage_mb=100 free_mb=200 ", 0), 0u) << line;
  std::size_t previous = 0;
  for (std::uint8_t i = 0; i < va::kCategoryCount; ++i) {
    const std::string key = std::string(va::categoryKey(i)) + "_mb";
    // The leading space keeps a key from being found inside a longer key that ends with the same
    // letters.
    const std::size_t at = line.find(" " + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, previous) << key;
    previous = at;
    EXPECT_EQ(field(line, key), std::to_string(i + 1 + (i == va::kTexAlbedo ? 1 : 0))) << key;
  }
  EXPECT_EQ(field(line, "accounted_mb"), "232");
  EXPECT_EQ(field(line, "unaccounted_mb"), "-132");
  // The texture categories hold 4 to 8 MiB; the albedo one, with 4, got 1 MiB more above, which is
  // why 5 appears twice.
  EXPECT_EQ(field(line, "textures_vram_mb"), std::to_string(5 + 5 + 6 + 7 + 8));
  EXPECT_EQ(field(line, "meshes"), "7");
  EXPECT_EQ(field(line, "blas_evicted"), "2");
  EXPECT_EQ(field(line, "size"), "320x180");
  EXPECT_TRUE(line.ends_with(" instances=0 size=320x180 trace=160x90")) << line;
  // Over the budget nothing is free.
  b.localUsage = 400 * MiB;
  // With 400 MiB used of 300 the unsigned difference would wrap, so the figure has to stop at 0.
  EXPECT_EQ(field(va::logBreakdown(b, "resize"), "free_mb"), "0");
  EXPECT_STREQ(va::categoryKey(20), "other_renderers");
  // An index beyond the table gives an empty string and not a null pointer, which EXPECT_STREQ
  // would tell apart.
  EXPECT_STREQ(va::categoryKey(200), "");
}

TEST(VramStandbyRelease, SecondsToMilliseconds) {
  struct Case {
    std::optional<std::string_view> text;
    double ms;
  };
  // Only an unset value gives the 10 s default. Text that is there but negative or not a number
  // gives 0, so a mistyped setting means no delay and not the default one.
  for (const Case& c : {Case{std::nullopt, 10000.0}, Case{"-5", 0.0}, Case{"0", 0.0}, Case{"2.5", 2500.0},
                        Case{"soon", 0.0}}) {
    EXPECT_EQ(va::standbyReleaseMsFromText(c.text), c.ms) << (c.text ? *c.text : "unset");
  }
}

TEST(VramRegistryCounts, NeverGoBelowZeroWhateverTheOrderOfReleases) {
  const std::uint64_t owner = 0xabc0;
  ComPtr<ID3D12Device> device;
  ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf())), S_OK);
  const auto make = [&](D3D12_HEAP_TYPE type) {
    ComPtr<ID3D12Resource> r;
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(type);
    // 64 KiB is the placement alignment of D3D12 buffers, so the size registered for each buffer
    // equals its width, and the calls below can pass 65536 as the exact amount to take out.
    const D3D12_RESOURCE_DESC desc = d3d12::bufferDesc(65536);
    // D3D12 demands the GENERIC_READ state for a committed resource on an upload heap; the default
    // heap's buffer starts in COMMON.
    EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                              type == D3D12_HEAP_TYPE_UPLOAD ? D3D12_RESOURCE_STATE_GENERIC_READ
                                                                             : D3D12_RESOURCE_STATE_COMMON,
                                              nullptr, IID_PPV_ARGS(r.GetAddressOf())),
              S_OK);
    // Tagging ties the registry entry to the resource's lifetime: the final release takes the
    // figures out without an explicit call, as the upload buffer's Reset shows at the end.
    va::tagResource(device.Get(), r.Get(), owner);
    return r;
  };
  ComPtr<ID3D12Resource> local = make(D3D12_HEAP_TYPE_DEFAULT);
  ComPtr<ID3D12Resource> upload = make(D3D12_HEAP_TYPE_UPLOAD);
  // Someone takes the local resource out twice: the local figures stop at zero, the entry stays for
  // the upload buffer.
  va::unregisterResource(owner, 65536, true);
  // Without the stop at zero this second call would leave a count of -1 and let the unsigned byte
  // sum wrap.
  va::unregisterResource(owner, 65536, true);
  EXPECT_EQ(va::ownerUsage(owner).localCount, 0);
  EXPECT_EQ(va::ownerUsage(owner).localBytes, 0u);
  EXPECT_EQ(va::ownerUsage(owner).nonLocalCount, 1);
  // The resource's own release (here on another thread) then finds nothing left to take.
  std::thread([&] { local.Reset(); }).join();
  EXPECT_EQ(va::ownerUsage(owner).localCount, 0);
  EXPECT_EQ(va::ownerUsage(owner).localBytes, 0u);
  EXPECT_EQ(va::ownerUsage(owner).nonLocalBytes, 65536u);
  upload.Reset();
  const va::OwnerUsage gone = va::ownerUsage(owner);
  EXPECT_EQ(gone.nonLocalCount, 0);
  EXPECT_EQ(gone.nonLocalBytes, 0u);
  // Asking on behalf of a different owner makes this one count among the others, so a remnant of
  // its entry would show here.
  EXPECT_EQ(va::otherOwnersUsage(owner + 1).localCount, 0);  // the entry was erased, nothing negative remains
}

// The texture budget is the budget less the reserve and less the usage that isn't the streamer's
// heaps, and at least the fixed part. In the third case that is 4096 - (3072 - 1024) - 512 = 1536
// MiB. An unknown budget gives -1, which stays distinct from 0, a known budget with no room.
TEST(VramTextureBudget, ReserveAndFloor) {
  struct Case {
    std::uint64_t budget, usage, heap, fixed;
    std::int64_t texture;
    std::uint64_t reserve;
    bool over;
  };
  // At 16 GiB the 6 percent share is the reserve. At 4 GiB it would be only 245 MiB, so the 512
  // MiB minimum takes its place in the smaller cases.
  const std::uint64_t reserve16 = 16 * GiB * 6 / 100;  // 983 MiB
  for (const Case& c : {
           Case{4 * GiB, 1 * GiB, 0, 0, static_cast<std::int64_t>(2560 * MiB), 512 * MiB, false},
           Case{16 * GiB, 4 * GiB, 0, 0, static_cast<std::int64_t>(12 * GiB - reserve16), reserve16, false},
           // The streamer's own heaps are what the textures may use, not other use.
           Case{4 * GiB, 3 * GiB, 1 * GiB, 0, static_cast<std::int64_t>(1536 * MiB), 512 * MiB, false},
           // Nothing left: 0, but never below what cannot be evicted.
           Case{1 * GiB, 2 * GiB, 0, 0, 0, 512 * MiB, true},
           Case{1 * GiB, 2 * GiB, 0, 300 * MiB, static_cast<std::int64_t>(300 * MiB), 512 * MiB, true},
           // An unknown budget.
           Case{0, 2 * GiB, 0, 0, -1, 0, false},
       }) {
    const vad::TextureBudget t = vad::textureBudget(c.budget, c.usage, c.heap, c.fixed);
    EXPECT_EQ(t.budget, c.texture) << c.budget << " " << c.usage;
    EXPECT_EQ(t.reserve, c.reserve) << c.budget;
    EXPECT_EQ(t.overBudget, c.over) << c.budget << " " << c.usage;
  }
}

// One cap object goes through all rows, so each row depends on the ones before it. Had the
// shortage begun at 500 kept its timer through the recovery at 1900, the cap would already shrink
// at 2400, 1900 ms later. The rows 1 ms before 3900 and 7000 pin the exact ends of both delays.
TEST(VramTextureCap, ShrinksAfterOneAndAHalfSecondsAndGrowsAfterThree) {
  vad::TextureCap cap;
  struct Step {
    double t;
    std::int64_t target, applied;
  };
  for (const Step& s : {
           Step{0, 1000, 1000},     // the first budget applies at once
           Step{500, 400, 1000},    // shortage starts
           Step{1500, 400, 1000},
           Step{1900, 1000, 1000},  // back to the cap: the shortage is over
           Step{2400, 400, 1000},   // a new shortage starts its own timer
           Step{3899, 400, 1000},
           Step{3900, 400, 400},    // 1.5 s of continued shortage
           Step{4000, 900, 400},    // room returns
           Step{6999, 900, 400},
           Step{7000, 900, 900},    // 3 s of continued room
           Step{7500, -1, -1},      // unknown budget: no cap at once
           Step{8000, 300, 300},
       }) {
    EXPECT_EQ(cap.follow(s.target, s.t), s.applied) << "at " << s.t;
  }
  cap.clear();
  EXPECT_EQ(cap.applied, -1);
  // A negative start time means that no shortage is being timed; 0 couldn't say so, as it is a
  // valid time.
  EXPECT_LT(cap.shrinkSince, 0.0);
}

// Drives the adaptation with made-up times and memory figures. The state lives across the passes
// of a test, so their times have to ascend.
class VramFit : public LogCapture {
 protected:
  // One pass at time t: over budget (with textures at their floor) or with room for everything.
  bool pass(double t, bool over, bool feature) {
    vad::FitInputs in;
    in.active = true;
    in.nowMs = t;
    in.overBudget = over;
    in.texturesAtFloor = true;
    // Once DLSS is released the input reports no feature, as for a renderer that has given it up;
    // after the restore it is reported again.
    in.dlssFeature = feature && !state.dlssReleased;
    in.budget = 4 * GiB;
    in.usage = over ? 5 * GiB : 1 * GiB;
    in.reserve = 512 * MiB;
    // The callback stands for the actual release and returns the bytes it freed, which the state
    // keeps for judging later whether DLSS fits again. The result is false while a DLSS feature
    // waits out its two seconds, and true on the pass that releases it or, without a feature, from
    // the first pass over budget.
    return vad::adaptToVram(state, in, [this] {
      ++releases;
      return 300 * MiB;
    });
  }
  vad::FitState state;
  int releases = 0;
};

TEST_F(VramFit, DlssReleasedAfterTwoSecondsSceneTooLargeFiveLaterThenBackWithHysteresis) {
  EXPECT_FALSE(pass(0, true, true));
  EXPECT_FALSE(pass(1999, true, true));
  EXPECT_EQ(releases, 0);
  EXPECT_TRUE(pass(2000, true, true));
  EXPECT_EQ(releases, 1);
  EXPECT_TRUE(state.dlssReleased);
  EXPECT_EQ(state.dlssFreedBytes, 300 * MiB);
  ASSERT_EQ(countStarting("ADAPTIVE DLSS released (over the VRAM budget, textures at their floor) freed_mb=300 "
                          "budget_mb=4096 usage_mb=5120"), 1u);
  pass(6999, true, true);
  EXPECT_FALSE(state.sceneTooLarge);
  pass(7000, true, true);  // 5 s after the release
  EXPECT_TRUE(state.sceneTooLarge);
  EXPECT_EQ(countStarting("ADAPTIVE SCENE TOO LARGE budget_mb=4096 usage_mb=5120"), 1u);
  // Room comes back: DLSS after 5 s, the scene after 10 s; a relapse restarts both timers.
  pass(8000, false, true);
  // This relapse moves the start of the room from 8000 to 10000. With the old start DLSS would be
  // back by 13000 and the scene would fit by 18000, so the checks after the passes at 14999 and
  // 19999 would fail.
  pass(9000, true, true);
  pass(10000, false, true);
  pass(14999, false, true);
  EXPECT_TRUE(state.dlssReleased);
  pass(15000, false, true);
  EXPECT_FALSE(state.dlssReleased);
  EXPECT_EQ(countStarting("ADAPTIVE DLSS restored budget_mb=4096 usage_mb=1024"), 1u);
  pass(19999, false, true);
  EXPECT_TRUE(state.sceneTooLarge);
  pass(20000, false, true);
  EXPECT_FALSE(state.sceneTooLarge);
  EXPECT_EQ(countStarting("ADAPTIVE SCENE fits the VRAM budget again"), 1u);
  // The relapse at 9000 found DLSS already released, so the callback ran just once in the whole
  // sequence.
  EXPECT_EQ(releases, 1);
}

TEST_F(VramFit, WithoutDlssTheSceneIsTooLargeAfterFiveSecondsOverBudget) {
  // With no DLSS to give up first, the five seconds count from this pass and not from a release.
  EXPECT_TRUE(pass(0, true, false));
  pass(4999, true, false);
  EXPECT_FALSE(state.sceneTooLarge);
  pass(5000, true, false);
  EXPECT_TRUE(state.sceneTooLarge);
  EXPECT_EQ(releases, 0);
  EXPECT_EQ(countStarting("ADAPTIVE DLSS"), 0u);
}

TEST_F(VramFit, DlssStaysWhileThereIsNoRoomForItsMemoryAndTheReserve) {
  pass(0, true, true);
  pass(2000, true, true);
  ASSERT_TRUE(state.dlssReleased);
  vad::FitInputs tight;
  tight.active = true;
  tight.budget = 4 * GiB;
  // Usage is 3396 MiB, and 3396 + 512 + 300 = 4208 MiB exceeds the budget of 4096. Restoring DLSS
  // here would soon force its release again.
  tight.usage = 4 * GiB - 700 * MiB;  // under budget, but 512 MiB reserve + 300 MiB freed do not fit
  tight.reserve = 512 * MiB;
  // The passes cover 17.5 s, well past the 5 s after which DLSS returns when there is room, so
  // only the missing room can hold it back. The callback can be null because DLSS is already
  // released.
  for (double t = 2500; t <= 20000; t += 500) {
    tight.nowMs = t;
    vad::adaptToVram(state, tight, nullptr);
  }
  EXPECT_TRUE(state.dlssReleased);
}

TEST_F(LogCapture, TextureIdleLineOnlyWhenSomethingWasReleasedAndMoved) {
  // The mark remembers what the last line reported: released_mb is the growth of the total since
  // then, and unchanged figures give an empty string.
  vad::TextureIdleMark mark;
  vad::TextureIdleFigures f;
  f.heapBytes = 64 * MiB;
  EXPECT_EQ(vad::textureIdleLine(mark, f, GiB), "");  // nothing released or compacted yet
  f.releasedTotal = 10 * MiB;
  // 48 tiles of 64 KiB, the D3D12 tile size, make the 3 MiB of resident_mb.
  f.residentTiles = 48;
  f.unusedResidentBytes = 2 * MiB;
  const std::string first = vad::textureIdleLine(mark, f, GiB);
  EXPECT_EQ(first,
            "TEXTURE IDLE released_mb=10 released_total_mb=10 unused_resident_mb=2 heaps_mb=64 resident_mb=3 "
            "compacted_heaps=0 release_max_ms=0 compact_max_ms=0 usage_mb=1024");
  EXPECT_EQ(vad::textureIdleLine(mark, f, GiB), "");  // the same figures again
  // The growth since the last line is 4 MiB and one byte, printed as 4 whole MiB.
  f.releasedTotal = 14 * MiB + 1;
  EXPECT_EQ(field(vad::textureIdleLine(mark, f, GiB), "released_mb"), "4");
  f.heapBytes = 32 * MiB;  // a compaction shrank the heaps
  f.compactedHeaps = 1;
  EXPECT_EQ(field(vad::textureIdleLine(mark, f, GiB), "released_mb"), "0");
}

TEST(VramResidentSize, DefaultHeapOnlyBuffersByWidth) {
  ComPtr<ID3D12Device> device;
  ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf())), S_OK);
  const auto make = [&](D3D12_HEAP_TYPE type, const D3D12_RESOURCE_DESC& desc) {
    ComPtr<ID3D12Resource> r;
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(type);
    EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                              type == D3D12_HEAP_TYPE_UPLOAD ? D3D12_RESOURCE_STATE_GENERIC_READ
                                                                             : D3D12_RESOURCE_STATE_COMMON,
                                              nullptr, IID_PPV_ARGS(r.GetAddressOf())),
              S_OK);
    return r;
  };
  // A default-heap buffer counts with its width of 1000 bytes, not with the 64 KiB its allocation
  // takes up. The temporary ComPtr lives until the end of the full expression, so the raw pointer
  // stays valid during the call.
  EXPECT_EQ(vad::residentBufferSize(make(D3D12_HEAP_TYPE_DEFAULT, d3d12::bufferDesc(1000)).Get()), 1000u);
  EXPECT_EQ(vad::residentBufferSize(make(D3D12_HEAP_TYPE_UPLOAD, d3d12::bufferDesc(1000)).Get()), 0u);
  const D3D12_RESOURCE_DESC texture = d3d12::texture2DDesc(DXGI_FORMAT_R8G8B8A8_UNORM, 256, 256);
  const ComPtr<ID3D12Resource> t = make(D3D12_HEAP_TYPE_DEFAULT, texture);
  bool local = false;
  EXPECT_EQ(vad::residentBufferSize(t.Get()), va::allocationSize(device.Get(), t.Get(), local));
  // The bare texels, 256 x 256 x 4 = 262144 bytes, are only a lower bound, since the driver's
  // layout and alignment may add to them.
  EXPECT_GE(vad::residentBufferSize(t.Get()), 256u * 256 * 4);
  EXPECT_EQ(vad::residentBufferSize(nullptr), 0u);
}

}  // namespace

}  // namespace vram_adaptation_test
