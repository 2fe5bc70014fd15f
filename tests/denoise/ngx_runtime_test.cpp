// NGX on the CPU device: the bring-up on the default adapter and on RTX adapter specs (module texts in
// a folder of the test's own), the pins and shutdowns, DLSS features with the checks of their creation
// and evaluation, the render-size queries, memory and the texts; the DLSS probe with its notices.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "denoise/dlss_feature.h"
#include "denoise/dlss_probe.h"
#include "denoise/ngx_pin.h"
#include "denoise/ngx_state.h"
#include "denoise/ngx_status.h"
#include "gpu/gpu_test_support.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/vendor/ngx/ngx_testing.h"

namespace ngx_runtime_test {

namespace {

namespace cd = platform::cpu_device;
namespace fs = std::filesystem;
using gpu_test::LogCapture;

constexpr const char* kRrModule =
    "halvane-ngx-module 1\nfeature ray-reconstruction\nversion 3.7.20.0\nminimum-driver 555.85\n";

// The number of frames ends up as the frame-generation multiplier in the status, held between 1
// and 3: 0 gives 1, 2 gives 2, 3 and 7 give 3.
std::string fgModule(int frames) {
  return "halvane-ngx-module 1\nfeature frame-generation\nversion 3.7.20.0\nminimum-driver 555.85\nmost-generated-frames " +
         std::to_string(frames) + "\n";
}

// The LUID is a parameter so that a test can list two RTX adapters that differ in nothing else.
// The default shows up in the probe line as luid:00000000-10DE0001.
cd::AdapterSpec rtx(std::uint64_t luid = 0x10DE0001) {
  cd::AdapterSpec a = cd::rtxAdapter();
  a.luid = luid;
  return a;
}

// NGX, its pins and the adapter list belong to the process and not to a test, so the fixture takes
// down what a test brought up. A test writes its modules first, then makes the device, then calls
// up(), because the bring-up is what judges the modules.
class NgxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modules = fs::path(platform::userTempFolder()) / "modules";
    // Module files left by an earlier test would make Ray Reconstruction available where a test
    // counts on an empty folder.
    fs::remove_all(modules);
    fs::create_directories(modules);
    data = fs::path(platform::userTempFolder()) / "ngx-data";
  }
  void TearDown() override {
    // The feature goes first, while the runtime that made its handle is still up; after the
    // shutdown the handle would be stale.
    feature.reset();
    shutdownNgx();
    // The RTX list set by device() would otherwise reach later tests, and the one for the default
    // adapter needs the original list.
    cd::restoreAdapters();
  }

  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
  // the file closed before NGX or fileVersionText opens it.
  void write(const std::string& name, const std::string& text) { std::ofstream(modules / name) << text; }
  void writeBoth(int frames = 3) {
    write("nvngx_dlssd.dll", kRrModule);
    write("nvngx_dlssg.dll", fgModule(frames));
  }
  // Replaces the whole adapter list with this one spec, so the null adapter passed to
  // D3D12CreateDevice, which means the first one, can only be it. The check is an EXPECT because a
  // fatal gtest assertion needs a function that returns void.
  ComPtr<ID3D12Device> device(const cd::AdapterSpec& spec) {
    cd::setAdaptersForTesting({spec});
    ComPtr<ID3D12Device> d;
    EXPECT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(d.GetAddressOf())), S_OK);
    return d;
  }
  // Each bring-up uses the same two folders, so results differ by the device and by what write()
  // has put into modules.
  NgxStatus up(ID3D12Device* d) { return initNgx(d, data, modules, false); }

  fs::path modules, data;
  std::unique_ptr<DlssFeature> feature;
};

TEST_F(NgxTest, TheDefaultAdapterIsNotServed) {
  gpu_test::Gpu gpu;
  const NgxStatus st = up(gpu.device.Get());
  EXPECT_FALSE(st.ok);
  EXPECT_FALSE(st.rrAvailable);
  EXPECT_EQ(st.rrText, "not an NVIDIA adapter");
  EXPECT_EQ(st.fgText, "");
  EXPECT_FALSE(isNgxReady());
  EXPECT_FALSE(isNgxDevice(gpu.device.Get()));

  LogCapture log;
  probeDlss(gpu.device.Get(), st, modules, data);
  const std::vector<std::string> lines = log.starting("DLSS PROBE");
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The comparison
  // stops at nvngx_dlssd.dll= because what follows depends on the machine's folders.
  EXPECT_EQ(lines[0].rfind("DLSS PROBE rr=0 fg=0 ngx_init=0 reason=\"not an NVIDIA adapter\" fg_reason=\"\" "
                           "adapter=\"Halvane CPU Device\" luid:00000000-00004856 vendor=4856 device=0001 indirect=0 "
                           "umd=1.0.0.0 driver=0.00 nvngx_dlssd.dll=",
                           0),
            0u)
      << lines[0];
  // An adapter from another vendor gets the probe line but no notice: the notice texts speak of an
  // RTX GPU with DLSS off, which doesn't apply here.
  EXPECT_TRUE(log.starting("DLSS NOTICE").empty());
  EXPECT_EQ(dlssNotice(), "");
}

TEST_F(NgxTest, AnRtxAdapterWithBothModulesOffersEverything) {
  writeBoth();
  ComPtr<ID3D12Device> d = device(rtx());
  const NgxStatus st = up(d.Get());
  EXPECT_TRUE(st.ok);
  EXPECT_TRUE(st.rrAvailable);
  // Super resolution doesn't hang on the two module files: it is also available in the test that
  // leaves the folder empty.
  EXPECT_TRUE(st.srAvailable);
  EXPECT_FALSE(st.rrNeedsDriver);
  EXPECT_EQ(st.rrText, "ok");
  EXPECT_TRUE(st.fgAvailable);
  EXPECT_EQ(st.fgMaxMultiplier, 3);
  EXPECT_EQ(st.fgText, "ok");
  EXPECT_TRUE(isNgxReady());
  EXPECT_TRUE(isNgxDevice(d.Get()));
  // The status is kept after initNgx returns, and ngxStatus() hands out the same result until a
  // shutdown clears it.
  EXPECT_EQ(ngxStatus().rrText, "ok");
  EXPECT_TRUE(fs::is_directory(data));

  LogCapture log;
  probeDlss(d.Get(), st, modules, data);
  const std::string line = log.starting("DLSS PROBE").at(0);
  // The driver number is the last five digits of the version's last two fields: 32.0.15.6094 gives
  // 5 and 6094, so 56094, written 560.94.
  EXPECT_NE(line.find("DLSS PROBE rr=1 fg=1 ngx_init=1 reason=\"ok\" fg_reason=\"ok\" adapter=\"Halvane CPU Device RTX\" "
                      "luid:00000000-10DE0001 vendor=10de device=0001 indirect=0 umd=32.0.15.6094 driver=560.94 "),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("nvngx_dlssd.dll=" + (modules / "nvngx_dlssd.dll").string() + " (3.7.20.0)"), std::string::npos) << line;
  EXPECT_NE(line.find(" appdata=" + data.string() + " ngx_log=0"), std::string::npos) << line;
  EXPECT_EQ(dlssNotice(), "");
}

TEST_F(NgxTest, ASecondBringUpKeepsNgxAndAnotherDeviceShutsItDown) {
  writeBoth();
  ComPtr<ID3D12Device> first = device(rtx(0x10DE0001));
  ASSERT_TRUE(up(first.Get()).ok);
  gpu_test::Gpu gpu;  // a list to create on
  feature = std::make_unique<DlssFeature>();
  DlssCreateDesc desc;
  desc.renderWidth = desc.outputWidth = 64;
  desc.renderHeight = desc.outputHeight = 32;
  feature->create(gpu.list.Get(), desc);
  EXPECT_EQ(dlssLiveFeatureCount(), 1);

  // The same device: the same status, NGX not brought up again (the feature lives on).
  const NgxStatus again = up(first.Get());
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.rrText, "ok");
  EXPECT_EQ(dlssLiveFeatureCount(), 1);
  // A size above zero shows that the handle still reaches a living feature, which the count alone
  // would not tie to this object.
  EXPECT_GT(dlssFeatureMemoryBytes(feature.get()), 0u);

  // Another device: NGX moves over, the first device's features are gone.
  cd::setAdaptersForTesting({rtx(0x10DE0001), rtx(0x10DE0002)});
  ComPtr<IDXGIFactory4> factory;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.GetAddressOf())), S_OK);
  ComPtr<IDXGIAdapter1> adapter;
  // D3D12 gives one device per adapter, so a second device needs a second adapter. Index 1 is the
  // spec with LUID 0x10DE0002; index 0 repeats the adapter of the first device.
  ASSERT_EQ(factory->EnumAdapters1(1, adapter.GetAddressOf()), S_OK);
  ComPtr<ID3D12Device> second;
  ASSERT_EQ(D3D12CreateDevice(adapter.Get(), D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(second.GetAddressOf())), S_OK);
  // Guards the premise of the rest: with one and the same device, up() would keep NGX as it is and
  // nothing would move over.
  ASSERT_NE(first.Get(), second.Get());
  EXPECT_TRUE(up(second.Get()).ok);
  EXPECT_FALSE(isNgxDevice(first.Get()));
  EXPECT_TRUE(isNgxDevice(second.Get()));
  EXPECT_EQ(dlssLiveFeatureCount(), 0);
  feature.reset();  // its handle is stale: releasing it counts nothing
  EXPECT_EQ(dlssLiveFeatureCount(), 0);
}

TEST_F(NgxTest, FrameGenerationMultiplierFollowsTheModule) {
  // Generated frames asked for by the module, and the multiplier expected. 0 and 7 lie outside the
  // range and come back as its ends, 1 and 3.
  const struct {
    int frames;
    std::int32_t multiplier;
  } cases[] = {{0, 1}, {2, 2}, {7, 3}};
  for (const auto& c : cases) {
    writeBoth(c.frames);
    ComPtr<ID3D12Device> d = device(rtx());
    EXPECT_EQ(up(d.Get()).fgMaxMultiplier, c.multiplier) << c.frames;
    // A bring-up on the device already served keeps the earlier status, so NGX goes down before
    // the next module text is tried. It does so while d still holds the device.
    shutdownNgx();
  }
}

TEST_F(NgxTest, MissingModulesAndAnOldDriverExplainThemselves) {
  {
    SCOPED_TRACE("no modules");
    ComPtr<ID3D12Device> d = device(rtx());
    const NgxStatus st = up(d.Get());
    // NGX itself comes up without any module; each feature then reports its own refusal, so ok and
    // rrAvailable have to be read separately.
    EXPECT_TRUE(st.ok);
    EXPECT_FALSE(st.rrAvailable);
    EXPECT_TRUE(st.srAvailable);
    EXPECT_EQ(st.rrText,
              "DLSS-RR unavailable (FeatureInitResult NVSDK_NGX_Result_FAIL_FeatureNotFound (0xbad00004); is nvngx_dlssd.dll "
              "next to the exe?)");
    EXPECT_EQ(st.fgText,
              "DLSS Frame Generation needs an NVIDIA RTX 40 series GPU or newer (FeatureInitResult "
              "NVSDK_NGX_Result_FAIL_FeatureNotFound (0xbad00004); is nvngx_dlssg.dll next to the exe?)");
    LogCapture log;
    probeDlss(d.Get(), st, modules, data);
    const std::string line = log.starting("DLSS PROBE").at(0);
    // The build writes the modules beside the program: found there, not in the kernel folder.
    EXPECT_NE(line.find("nvngx_dlssd.dll=" + (modules / "nvngx_dlssd.dll").string() + " (missing) exe_dir (3.7.20.0)"),
              std::string::npos)
        << line;
    // Although the modules folder is empty, the notice names a refusal and not the missing file
    // that dlssUserStatusText(3, ...) words.
    EXPECT_EQ(dlssNotice(), "NVIDIA DLSS is off on this RTX GPU (refused by the NVIDIA driver). Halvane uses its own denoiser; see the log.");
    shutdownNgx();
  }
  {
    SCOPED_TRACE("old driver");
    writeBoth();
    cd::AdapterSpec old = rtx();
    // A driver version packs four 16-bit fields, highest first: 32, 0, 15, 5000. The last five
    // digits are 55000, so this is driver 550.00, below the 555.85 in the module texts.
    old.driverVersion = (std::int64_t{32} << 48) | (std::int64_t{15} << 16) | 5000;  // 550.00
    ComPtr<ID3D12Device> d = device(old);
    const NgxStatus st = up(d.Get());
    EXPECT_TRUE(st.ok);
    EXPECT_FALSE(st.rrAvailable);
    // An old driver is told apart from other refusals by this flag, and the two numbers below come
    // from the module's minimum-driver line, split at the point.
    EXPECT_TRUE(st.rrNeedsDriver);
    EXPECT_EQ(st.rrMinDriverMajor, 555u);
    EXPECT_EQ(st.rrMinDriverMinor, 85u);
    EXPECT_EQ(st.rrText, "DLSS-RR needs driver >= 555.85");
    EXPECT_EQ(st.fgText, "DLSS Frame Generation needs driver >= 555.85");
    LogCapture log;
    probeDlss(d.Get(), st, modules, data);
    EXPECT_EQ(log.starting("DLSS NOTICE").size(), 1u);
    EXPECT_EQ(dlssNotice(), "NVIDIA DLSS is off on this RTX GPU (needs NVIDIA driver 555.85 or newer). Halvane uses its own denoiser; see the log.");
    shutdownNgx();
  }
  {
    SCOPED_TRACE("indirect display");
    cd::AdapterSpec indirect = rtx();
    indirect.indirectDisplay = true;
    ComPtr<ID3D12Device> d = device(indirect);
    // NGX isn't brought up in this block: the status is filled by hand, since the probe works from
    // the status it is given. The notice then names the virtual display and not the refusal text
    // set here.
    NgxStatus st;
    st.rrText = "refused";
    LogCapture log;
    probeDlss(d.Get(), st, modules, data);
    EXPECT_EQ(log.starting("DLSS PROBE the D3D12 device is on an indirect display adapter").size(), 1u);
    EXPECT_EQ(dlssNotice(), "NVIDIA DLSS is off on this RTX GPU (virtual display adapter). Halvane uses its own denoiser; see the log.");
  }
}

TEST_F(NgxTest, TextsOfTheProbe) {
  EXPECT_EQ(dlssUserStatusText(0, ""), "");
  EXPECT_EQ(dlssUserStatusText(2, ""), "NVIDIA DLSS is off on this RTX GPU (update the NVIDIA driver). Halvane uses its own denoiser; see the log.");
  EXPECT_EQ(dlssUserStatusText(3, ""), "NVIDIA DLSS is off on this RTX GPU (DLSS file missing, reinstall Halvane). Halvane uses its own denoiser; see the log.");
  // A code with no wording of its own still yields the whole sentence, here with nothing between
  // the parentheses.
  EXPECT_EQ(dlssUserStatusText(9, ""), "NVIDIA DLSS is off on this RTX GPU (). Halvane uses its own denoiser; see the log.");

  write("nvngx_dlssd.dll", kRrModule);
  // The file starts with the letters of a real DLL but holds no version. Something that exists
  // without a version, even a folder, reads "no version"; only a path that isn't there reads
  // "missing".
  write("other.dll", "MZ not a module");
  EXPECT_EQ(fileVersionText(modules / "nvngx_dlssd.dll"), "3.7.20.0");
  EXPECT_EQ(fileVersionText(modules / "other.dll"), "no version");
  EXPECT_EQ(fileVersionText(modules), "no version");
  EXPECT_EQ(fileVersionText(modules / "absent.dll"), "missing");
  // Found in the first folder, the module is listed with its path and version alone. The exe_dir
  // part seen in the test without modules appears when the first folder lacks the file.
  EXPECT_EQ(dllLookupText("nvngx_dlssd.dll", modules, modules), "nvngx_dlssd.dll=" + (modules / "nvngx_dlssd.dll").string() + " (3.7.20.0)");

  EXPECT_EQ(ngxResultText(0xBAD00004u), "NVSDK_NGX_Result_FAIL_FeatureNotFound (0xbad00004)");
  // A result without a known name keeps its number, so the text starts with the space that would
  // follow the name.
  EXPECT_EQ(ngxResultText(0xBAD0FFFFu), " (0xbad0ffff)");
  EXPECT_STREQ(ngxResultTextC(1), "NVSDK_NGX_Result_Success (0x00000001)");

  platform::setEnvironment("LOCALAPPDATA", "");
  EXPECT_EQ(ngxDataFolder(), fs::path(platform::userTempFolder()) / "Halvane" / "ngx");
  // Asking for the path also leaves the folder in place, so a caller can hand it to NGX directly.
  EXPECT_TRUE(fs::is_directory(ngxDataFolder()));
  platform::setEnvironment("LOCALAPPDATA", data.string());
  EXPECT_EQ(ngxDataFolder(), data / "Halvane" / "ngx");
  // The value 1000 begins with 1 and still leaves the log off, so the value is compared whole.
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{{"1", true}, {"1000", false}, {"0", false}}) {
    platform::setEnvironment("HALVANE_NGX_LOG", value);
    EXPECT_EQ(ngxLogEnabled(), on) << value;
  }
  // The setting belongs to the process; left behind, it could reach the test that expects
  // ngx_log=0 in the probe line.
  platform::unsetEnvironment("HALVANE_NGX_LOG");
}

TEST_F(NgxTest, PinsNeverGoBelowZeroAndHoldNgxUp) {
  writeBoth();
  ComPtr<ID3D12Device> d = device(rtx());
  ASSERT_TRUE(up(d.Get()).ok);
  // Pins are counted for the whole process and some may be held already. They are taken off here
  // and put back at the end, so the test starts from zero and leaves the count as it found it.
  const std::int32_t before = ngxPinCount();
  for (std::int32_t i = 0; i < before; ++i) unpinNgx();
  // One unpin too many must leave the count at 0. At -1, the pin below would only bring it back to
  // 0, and NGX would go down in spite of it.
  unpinNgx();
  EXPECT_EQ(ngxPinCount(), 0);
  pinNgx();
  // With one pin held this call does nothing; the same call after unpinNgx() takes NGX down and
  // clears the status.
  shutdownNgxIfUnpinned();
  EXPECT_TRUE(isNgxReady());
  unpinNgx();
  shutdownNgxIfUnpinned();
  EXPECT_FALSE(isNgxReady());
  EXPECT_EQ(ngxStatus().rrText, "");
  for (std::int32_t i = 0; i < before; ++i) pinNgx();
}

// --- Features -----------------------------------------------------------------------------------

struct Images : gpu_test::Gpu {
  // One helper serves the inputs and the output. Unordered access is there for the output, which
  // NGX writes to.
  ComPtr<ID3D12Resource> texture(DXGI_FORMAT f, UINT w, UINT h) {
    return resource(d3d12::texture2DDesc(f, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }
};

TEST_F(NgxTest, CreationChecksInOrder) {
  Images gpu;
  feature = std::make_unique<DlssFeature>();
  DlssCreateDesc ok;
  ok.quality = 1;
  // Quality 1 renders at two thirds of the output: 640 x 360 gives 426.7 x 240, rounded to 427 x
  // 240.
  ok.renderWidth = 427, ok.renderHeight = 240, ok.outputWidth = 640, ok.outputHeight = 360;
  // Turns the outcome into a text to compare. It catches std::runtime_error alone, so another kind
  // of exception fails the test, and it reaches the feature through the fixture, so it follows
  // when the test puts a new one there.
  const auto message = [&](ID3D12GraphicsCommandList* list, const DlssCreateDesc& d) {
    try {
      feature->create(list, d);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("created");
  };
  EXPECT_EQ(message(gpu.list.Get(), ok), "DLSS: runtime not initialized");

  ComPtr<ID3D12Device> d = device(rtx());
  ASSERT_TRUE(up(d.Get()).ok);  // no modules: Ray Reconstruction unavailable, super resolution there
  EXPECT_EQ(message(gpu.list.Get(), ok),
            "DLSS: Ray Reconstruction unavailable: DLSS-RR unavailable (FeatureInitResult NVSDK_NGX_Result_FAIL_FeatureNotFound "
            "(0xbad00004); is nvngx_dlssd.dll next to the exe?)");
  // Without the shutdown the next up() on the same device would return the old status, and the
  // modules just written would go unnoticed.
  shutdownNgx();
  writeBoth();
  ASSERT_TRUE(up(d.Get()).ok);

  DlssCreateDesc narrow = ok, low = ok, larger = ok, empty = ok;
  // narrow and low each miss the smallest output by one pixel: 64 x 32 is created in the test of
  // the second bring-up, while 63 wide or 31 high is refused. Their render sizes stay below the
  // output, so no other size rule can be the cause.
  narrow.outputWidth = 63, narrow.outputHeight = 100, narrow.renderWidth = 32, narrow.renderHeight = 32;
  low.outputHeight = 31, low.renderHeight = 16;
  // One axis is enough to refuse: 1000 is wider than 800, although 500 is lower than 600.
  larger.renderWidth = 1000, larger.renderHeight = 500, larger.outputWidth = 800, larger.outputHeight = 600;
  empty.renderWidth = 0;
  for (const DlssCreateDesc& bad : {narrow, low, larger, empty}) EXPECT_EQ(message(gpu.list.Get(), bad), "DLSS: invalid render/display size");
  // A missing command list shares the message of the size checks, so that text doesn't prove that
  // a size was wrong.
  EXPECT_EQ(message(nullptr, ok), "DLSS: invalid render/display size");
  EXPECT_EQ(dlssLiveFeatureCount(), 0);

  DlssCreateDesc dlaa = ok;
  dlaa.quality = 7;
  dlaa.renderPreset = 5;
  EXPECT_EQ(message(gpu.list.Get(), dlaa), "created");
  // Creation writes its settings into the capability parameters that NGX state holds, so they can
  // be read back here after the feature is made.
  NVSDK_NGX_Parameter* caps = ngxState().capabilities;
  unsigned int value = 0;
  EXPECT_TRUE(NVSDK_NGX_SUCCEED(caps->GetUI("PerfQualityValue", &value)));
  EXPECT_EQ(value, NVSDK_NGX_PerfQuality_Value_DLAA);
  // The preset is read under UltraPerformance although the feature was made for DLAA: the hint
  // isn't written for the chosen quality alone.
  caps->GetUI("RayReconstruction.Hint.Render.Preset.UltraPerformance", &value);
  EXPECT_EQ(value, 5u);
  caps->GetUI("DLSS.Feature.Create.Flags", &value);
  EXPECT_EQ(value, 3u);  // HDR and low-resolution motion vectors; no auto exposure for Ray Reconstruction
  EXPECT_EQ(dlssLiveFeatureCount(), 1);
  // A second creation replaces the first.
  EXPECT_EQ(message(gpu.list.Get(), ok), "created");
  EXPECT_EQ(dlssLiveFeatureCount(), 1);
  EXPECT_EQ(feature->description().quality, 1u);
  // release() gives up ownership, so releaseDlssFeature has to free the object. The fixture's
  // pointer is null from here on, and the lambda needs a new feature before its next call.
  releaseDlssFeature(feature.release());
  EXPECT_EQ(dlssLiveFeatureCount(), 0);

  // A runtime that refuses: the creation's step name and NGX's result.
  feature = std::make_unique<DlssFeature>();
  // The last argument is the number of calls that fail. With 1, the refusal is used up by the next
  // creation, which is why the second super resolution attempt below succeeds.
  platform::ngx::failForTesting(platform::ngx::Operation::createFeature, NVSDK_NGX_Result_FAIL_OutOfGPUMemory, 1);
  EXPECT_EQ(message(gpu.list.Get(), ok), "DLSS: NGX_D3D12_CREATE_DLSSD_EXT failed: NVSDK_NGX_Result_FAIL_OutOfGPUMemory (0xbad0000d)");
  EXPECT_FALSE(feature->isCreated());
  DlssCreateDesc sr = ok;
  // Kind 1 is super resolution. It goes through another creation step, so the failure names DLSS
  // where Ray Reconstruction names DLSSD.
  sr.kind = 1;
  platform::ngx::failForTesting(platform::ngx::Operation::createFeature, NVSDK_NGX_Result_FAIL_Denied, 1);
  EXPECT_EQ(message(gpu.list.Get(), sr), "DLSS: NGX_D3D12_CREATE_DLSS_EXT failed: NVSDK_NGX_Result_FAIL_Denied (0xbad00011)");
  EXPECT_EQ(message(gpu.list.Get(), sr), "created");
  EXPECT_EQ(dlssLiveFeatureCount(), 1);
}

TEST_F(NgxTest, EvaluationChecksInOrder) {
  writeBoth();
  ComPtr<ID3D12Device> d = device(rtx());
  ASSERT_TRUE(up(d.Get()).ok);
  Images gpu;
  constexpr UINT kW = 48, kH = 32, kOutW = 64, kOutH = 48;
  auto colour = gpu.texture(DXGI_FORMAT_R16G16B16A16_FLOAT, kW, kH), depth = gpu.texture(DXGI_FORMAT_R32_FLOAT, kW, kH);
  auto motion = gpu.texture(DXGI_FORMAT_R16G16_FLOAT, kW, kH), albedo = gpu.texture(DXGI_FORMAT_R8G8B8A8_UNORM, kW, kH);
  auto specular = gpu.texture(DXGI_FORMAT_R16G16B16A16_FLOAT, kW, kH), normals = gpu.texture(DXGI_FORMAT_R16G16B16A16_FLOAT, kW, kH);
  auto roughness = gpu.texture(DXGI_FORMAT_R16_FLOAT, kW, kH), hit = gpu.texture(DXGI_FORMAT_R16_FLOAT, kW, kH);
  auto output = gpu.texture(DXGI_FORMAT_R16G16B16A16_FLOAT, kOutW, kOutH), small = gpu.texture(DXGI_FORMAT_R16G16B16A16_FLOAT, 8, 8);

  feature = std::make_unique<DlssFeature>();
  // The fields are filled by position, so a change in the order of DlssResources would silently
  // shift the images. Roughness and specular hit distance are among the nulls; the variants below
  // set them by name.
  const DlssResources all{colour.Get(), depth.Get(), motion.Get(), albedo.Get(), specular.Get(), normals.Get(), nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, output.Get()};
  // One identity matrix serves both transforms. The frame refers to this array, so it has to live
  // as long as the evaluations do.
  const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const auto message = [&](const DlssResources& r, const DlssFrame& f) {
    try {
      feature->evaluate(gpu.list.Get(), r, f);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("evaluated");
  };
  EXPECT_EQ(message(all, {}), "DLSS: evaluate before create");

  DlssCreateDesc desc;
  desc.quality = 1;
  desc.renderWidth = kW, desc.renderHeight = kH, desc.outputWidth = kOutW, desc.outputHeight = kOutH;
  feature->create(gpu.list.Get(), desc);

  DlssResources noColour = all, noAlbedo = all, withHit = all, smallOutput = all, withRoughness = all;
  noColour.color = nullptr;
  noAlbedo.specularAlbedo = nullptr;
  withHit.specularHitDistance = hit.Get();
  smallOutput.output = small.Get();
  withRoughness.roughness = roughness.Get();
  DlssFrame larger, partial, matrices;
  // Only the width is too large, 56 against 48, and that is enough. The partial frame, 40 x 24, is
  // accepted: a frame may be smaller than the feature's render size.
  larger.renderWidth = kW + 8;
  partial.renderWidth = kW - 8, partial.renderHeight = kH - 8;
  matrices.worldToView = matrices.viewToClip = matrix;
  // The cases follow the order of the checks: required images, render size, guides, then the
  // matrices for the hit distance. The 8 x 8 output passes all of these and is refused by NGX
  // itself, so its message carries the step name and a result code.
  const struct {
    DlssResources r;
    DlssFrame f;
    std::string expected;
  } cases[] = {
      {noColour, {}, "DLSS: missing color/depth/motion/output"},
      {all, larger, "DLSS: render size larger than the feature"},
      {noAlbedo, {}, "DLSS-RR: missing albedo/normal/roughness guide"},
      {withHit, {}, "DLSS-RR: specular hit distance needs worldToView and viewToClip"},
      {withHit, matrices, "evaluated"},
      {all, {}, "evaluated"},  // render size 0 x 0: the feature's; roughness packed in the normals
      {all, partial, "evaluated"},
      {smallOutput, {}, "DLSS: NGX_D3D12_EVALUATE_DLSSD_EXT failed: NVSDK_NGX_Result_FAIL_InvalidParameter (0xbad00005)"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.r, c.f), c.expected);
  platform::ngx::failForTesting(platform::ngx::Operation::evaluateFeature, NVSDK_NGX_Result_Fail, 1);
  EXPECT_EQ(message(all, {}), "DLSS: NGX_D3D12_EVALUATE_DLSSD_EXT failed: NVSDK_NGX_Result_Fail (0xbad00000)");
  EXPECT_EQ(message(all, {}), "evaluated");
  gpu.submitAndWait();

  // Without packed roughness the roughness image is a guide of its own.
  desc.packedRoughness = false;
  feature->create(gpu.list.Get(), desc);
  // These same resources were evaluated above while roughness was packed in the normals; the
  // feature's description decides which guides are required.
  EXPECT_EQ(message(all, {}), "DLSS-RR: missing albedo/normal/roughness guide");
  EXPECT_EQ(message(withRoughness, {}), "evaluated");
  gpu.submitAndWait();  // the GPU is done with a feature before it is made again

  // Super resolution needs no guides.
  desc.kind = 1;
  feature->create(gpu.list.Get(), desc);
  // Value initialisation leaves every guide null, so an evaluation that succeeds shows that super
  // resolution asks for none of them.
  DlssResources plain{};
  plain.color = colour.Get(), plain.depth = depth.Get(), plain.motionVectors = motion.Get(), plain.output = output.Get();
  EXPECT_EQ(message(plain, {}), "evaluated");
  EXPECT_GT(dlssFeatureMemoryBytes(feature.get()), 0u);
  // The textures are locals and go when the body ends, and the feature follows in TearDown; the
  // GPU has to be finished with them by then.
  gpu.submitAndWait();
}

TEST_F(NgxTest, RenderSizesFromTheScaleOfEachQuality) {
  // Both start at 1 so that the 0 expected after a failed query must have been written by the
  // call.
  std::uint32_t w = 1, h = 1;
  EXPECT_FALSE(dlssOptimalRenderSize(false, 0, 1280, 720, w, h));  // NGX down
  EXPECT_EQ(w, 0u);
  writeBoth();
  ComPtr<ID3D12Device> d = device(rtx());
  ASSERT_TRUE(up(d.Get()).ok);
  const struct {
    // Each size is the display size times the scale of the quality, rounded to the nearest pixel:
    // two thirds of 1280 is 853.3, so 853; 0.58 gives 742.4 and 417.6, so 742 x 418; a third gives
    // 426.7, so 427. The minimum is that third for each quality listed.
    std::uint32_t quality, w, h, minW, minH;
  } cases[] = {{1, 853, 480, 427, 240}, {2, 742, 418, 427, 240}, {3, 640, 360, 427, 240}, {4, 427, 240, 427, 240}};
  for (const auto& c : cases) {
    for (const bool superResolution : {false, true}) {
      EXPECT_TRUE(dlssOptimalRenderSize(superResolution, c.quality, 1280, 720, w, h));
      EXPECT_EQ(w, c.w) << c.quality;
      EXPECT_EQ(h, c.h) << c.quality;
      EXPECT_TRUE(dlssMinimumRenderSize(superResolution, c.quality, 1280, 720, w, h));
      EXPECT_EQ(w, c.minW) << c.quality;
      EXPECT_EQ(h, c.minH) << c.quality;
    }
  }
  // DLAA is the display size, even without the runtime's settings callback.
  ngxState().capabilities->SetVoidPointer("DLSSDOptimalSettingsCallback", nullptr);
  EXPECT_TRUE(dlssOptimalRenderSize(false, 0, 1280, 720, w, h));
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 720u);
  // Any other quality takes its scale from the callback, so with the Ray Reconstruction callback
  // cleared the query fails where it succeeded in the loop above.
  EXPECT_FALSE(dlssOptimalRenderSize(false, 1, 1280, 720, w, h));
}

}  // namespace

}  // namespace ngx_runtime_test
