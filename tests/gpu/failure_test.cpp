// GPU failure reporting: checked results, the device-loss record and its log line, the memory message
// and the classifier.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/adapter_selection.h"
#include "gpu/failure.h"
#include "gpu/vram_accounting.h"
#include "gpu_test_support.h"

namespace failure_test {

using namespace gpu_test;
using ::testing::HasSubstr;

namespace {

// The tests feed chosen result codes and removed devices to the failure functions, then compare
// three outcomes: the exception's text, the lines LogCapture collected and the pending loss. The
// pending loss, the adapter list and the adapter choice outlive a single test, so the fixture
// resets them on both sides of it. The loss count is not reset, which is why a test that checks it
// reads it first and compares the difference. The last tests cover text and scope functions alone
// and need no fixture.
class FailureTest : public ::testing::Test {
 protected:
  // Taking the pending loss also clears it, so the result is dropped here. Without this, a loss
  // left by earlier code in the process would keep the next one from being logged and counted.
  void SetUp() override {
    gpu::takePendingDeviceLoss();
    platform::cpu_device::setFaults({});
    platform::cpu_device::restoreAdapters();
    gpu::resetAdapterChoiceForTesting();
  }
  // Runs even when an ASSERT ended the test early. Several tests leave a loss pending or an
  // altered adapter list on purpose and rely on this.
  void TearDown() override {
    gpu::takePendingDeviceLoss();
    platform::cpu_device::restoreAdapters();
    gpu::resetAdapterChoiceForTesting();
  }
};

// Catches std::exception, so one helper serves every kind of failure. The final text makes a
// missing exception show up as an ordinary string mismatch.
std::string thrownText(HRESULT hr, const char* step) {
  try {
    throwIfFailed(hr, step);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST_F(FailureTest, SuccessCodesReturnWithoutEffect) {
  LogCapture log;
  // Only the top bit of an HRESULT marks failure. S_FALSE is 1 and 0x7fffffff is the largest value
  // with that bit clear, so a comparison with S_OK instead of a sign test would fail here.
  for (HRESULT hr : {S_OK, S_FALSE, makeResult(0x7fffffffu)}) EXPECT_NO_THROW(throwIfFailed(hr, "Close list"));
  EXPECT_FALSE(gpu::takePendingDeviceLoss().pending);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FailureTest, PlainFailuresNameTheStepAndTheDecimalCode) {
  // The decimal is the code read as unsigned 32 bits: E_INVALIDARG is 0x80070057, hence 2147942487
  // and not -2147024809. The classifier searches for these decimals, so their form must stay.
  struct Case {
    HRESULT hr;
    const char* text;
  } cases[] = {
      {E_INVALIDARG, "Create buffer HRESULT=2147942487"},
      {E_FAIL, "Create buffer HRESULT=2147500037"},
      {DXGI_ERROR_INVALID_CALL, "Create buffer HRESULT=2289696769"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THROW(throwIfFailed(c.hr, "Create buffer"), std::runtime_error);
    EXPECT_EQ(thrownText(c.hr, "Create buffer"), c.text);
  }
  // EXPECT_THROW above also accepts types derived from runtime_error, so it could not tell a
  // DeviceLost apart if that is one. The narrower handler has to stand first to be reached.
  try {
    throwIfFailed(E_INVALIDARG, "x");
  } catch (const gpu::DeviceLost&) {
    ADD_FAILURE() << "not a device loss";
  } catch (const std::runtime_error&) {
  }
}

TEST_F(FailureTest, HungDeviceIsLoggedOnceAndCountedOncePerPendingLoss) {
  LogCapture log;
  const std::uint32_t before = gpu::deviceLossCount();
  try {
    throwIfFailed(DXGI_ERROR_DEVICE_HUNG, "Present");
    FAIL() << "no exception";
  } catch (const gpu::DeviceLost& e) {
    EXPECT_STREQ(e.what(), "Present HRESULT=2289696774");
    EXPECT_EQ(e.hr, DXGI_ERROR_DEVICE_HUNG);
    // The code must survive copying, since C++ may copy an exception object while it is thrown or
    // stored.
    const gpu::DeviceLost copy = e;
    EXPECT_EQ(copy.hr, e.hr);
  }
  std::vector<std::string> lines = log.starting("GPU DEVICE LOST");
  ASSERT_EQ(lines.size(), 1u);
  // No device is handed over in this call, so the reason repeats the call's own code.
  EXPECT_EQ(lines[0], "GPU DEVICE LOST where=Present call=0x887A0006 DEVICE_HUNG reason=0x887A0006 DEVICE_HUNG losses=" +
                          std::to_string(before + 1));
  // A second failure before the loss is taken: no line, no count.
  EXPECT_THROW(throwIfFailed(DXGI_ERROR_DEVICE_HUNG, "Present"), gpu::DeviceLost);
  EXPECT_EQ(log.starting("GPU DEVICE LOST").size(), 1u);
  EXPECT_EQ(gpu::deviceLossCount(), before + 1);
  // The first take returns the loss and clears it; the second finds nothing. That clearing is what
  // opens the way for the next loss to be logged.
  const gpu::PendingDeviceLoss pending = gpu::takePendingDeviceLoss();
  EXPECT_TRUE(pending.pending);
  EXPECT_EQ(pending.hr, DXGI_ERROR_DEVICE_HUNG);
  EXPECT_FALSE(gpu::takePendingDeviceLoss().pending);
  // After the take, the next loss is logged and counted again.
  EXPECT_THROW(throwIfFailed(DXGI_ERROR_DEVICE_HUNG, "Present"), gpu::DeviceLost);
  lines = log.starting("GPU DEVICE LOST");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("losses=" + std::to_string(before + 2)));
}

TEST_F(FailureTest, EveryLossCodeBecomesDeviceLost) {
  LogCapture log;
  // Nothing takes the loss between the rounds, so each code must throw even while an earlier loss
  // is still pending.
  for (HRESULT hr : {DXGI_ERROR_DEVICE_REMOVED, DXGI_ERROR_DEVICE_HUNG, DXGI_ERROR_DEVICE_RESET,
                     DXGI_ERROR_DRIVER_INTERNAL_ERROR}) {
    EXPECT_TRUE(gpu::isDeviceLost(hr));
    EXPECT_THROW(throwIfFailed(hr, "Signal fence"), gpu::DeviceLost);
  }
  EXPECT_FALSE(gpu::isDeviceLost(E_OUTOFMEMORY));
  EXPECT_FALSE(gpu::isDeviceLost(DXGI_ERROR_INVALID_CALL));
}

// The call reports DEVICE_REMOVED while the device itself gives DEVICE_HUNG as its reason. The log
// shows both, and the pending loss keeps the device's reason. Both expected lines come from the
// first record; the second adds none because a loss is already pending.
TEST_F(FailureTest, RecordWithNullWhereAndARemovedDevice) {
  LogCapture log;
  Gpu gpu;
  platform::cpu_device::removeDevice(gpu.device.Get(), DXGI_ERROR_DEVICE_HUNG);
  gpu::recordDeviceLoss(gpu.device.Get(), nullptr, DXGI_ERROR_DEVICE_REMOVED);
  gpu::recordDeviceLoss(gpu.device.Get(), "again", DXGI_ERROR_DEVICE_REMOVED);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("GPU DEVICE LOST where=? call=0x887A0005 DEVICE_REMOVED reason=0x887A0006 DEVICE_HUNG"));
  EXPECT_EQ(lines[1], "GPU DRED unavailable");
  EXPECT_EQ(gpu::takePendingDeviceLoss().hr, DXGI_ERROR_DEVICE_HUNG);
}

TEST_F(FailureTest, ThrowIfDeviceRemoved) {
  LogCapture log;
  // A null device counts as not removed, so a caller may check before it has one.
  EXPECT_NO_THROW(gpu::throwIfDeviceRemoved(nullptr, "New GPU device"));
  Gpu gpu;
  EXPECT_NO_THROW(gpu::throwIfDeviceRemoved(gpu.device.Get(), "New GPU device"));
  platform::cpu_device::removeDevice(gpu.device.Get(), DXGI_ERROR_DEVICE_RESET);
  try {
    gpu::throwIfDeviceRemoved(gpu.device.Get(), "New GPU device");
    FAIL() << "no exception";
  } catch (const gpu::DeviceLost& e) {
    // The words "GPU removed" set this text apart from that of a failed call. The number is the
    // device's reason, 0x887A0007, in decimal.
    EXPECT_STREQ(e.what(), "New GPU device GPU removed HRESULT=2289696775");
    EXPECT_EQ(e.hr, DXGI_ERROR_DEVICE_RESET);
  }
  EXPECT_TRUE(gpu::takePendingDeviceLoss().pending);
}

// The message is head, an optional sentence with the figures, then tail. The head ends without a
// space because each following part brings its own.
const char* const kMemoryHead =
    "This scene needs more memory than this computer has: the GPU could not allocate memory for this scene "
    "(graphics memory and the system memory it may borrow are full).";
// The step and its decimal code close the message, so that the classifier still recognises it:
// 2147942414 is 0x8007000E, E_OUTOFMEMORY.
const char* const kMemoryTail =
    " Close other programs that use the GPU, or optimise the scene (fewer or simpler Forest / proxy objects, lower "
    "displacement detail) and update it.\n\nCreate buffer HRESULT=2147942414";

TEST_F(FailureTest, OutOfMemoryWithoutAnAdapterHasAnEmptyReport) {
  // With no adapter there are no figures, and with no scope open there is no requested size, so
  // the middle sentence vanishes altogether.
  platform::cpu_device::setAdaptersForTesting({});
  EXPECT_EQ(thrownText(E_OUTOFMEMORY, "Create buffer"), std::string(kMemoryHead) + kMemoryTail);
  EXPECT_FALSE(gpu::takePendingDeviceLoss().pending);
}

TEST_F(FailureTest, OutOfMemoryReportsTheScopeAndTheAdapterFigures) {
  platform::cpu_device::AdapterSpec spec = platform::cpu_device::defaultAdapter();
  spec.dedicatedVideoMemory = 2048ull << 20;
  spec.sharedSystemMemory = 4096ull << 20;
  platform::cpu_device::setAdaptersForTesting({spec});
  // The guard must still be alive when the failure is thrown, because the message takes its size
  // and label from the current scope. 3 << 29 bytes are 1.5 times 2^30, printed as 1.50 GB.
  vram_accounting::ScopeGuard scope(3ull << 29, "Scene geometry");
  const std::string text = thrownText(E_OUTOFMEMORY, "Create buffer");
  EXPECT_EQ(text, std::string(kMemoryHead) +
                      " It needed 1.50 GB more for Scene geometry; Halvane uses 0 MB of the 2.00 GB of graphics memory "
                      "Windows allows it right now (2.00 GB free) and 0 MB of 4.00 GB of shared system memory." +
                      kMemoryTail);
  // Passes the complete message on, to show that the added figures do not hide the code from the
  // classifier.
  std::string code;
  classifyGpuError(text, code);
  EXPECT_EQ(code, "gpu-out-of-memory");
}

TEST_F(FailureTest, HresultTextsAndReasonNames) {
  EXPECT_EQ(gpu::hresultText(E_OUTOFMEMORY), "0x8007000E");
  EXPECT_EQ(gpu::hresultText(S_OK), "0x00000000");
  EXPECT_EQ(gpu::hresultText(DXGI_ERROR_DEVICE_REMOVED), "0x887A0005");
  struct Case {
    HRESULT hr;
    const char* name;
  } cases[] = {
      {S_OK, "OK"},
      {DXGI_ERROR_DEVICE_REMOVED, "DEVICE_REMOVED"},
      {DXGI_ERROR_DEVICE_HUNG, "DEVICE_HUNG"},
      {DXGI_ERROR_DEVICE_RESET, "DEVICE_RESET"},
      {DXGI_ERROR_DRIVER_INTERNAL_ERROR, "DRIVER_INTERNAL_ERROR"},
      {DXGI_ERROR_INVALID_CALL, "INVALID_CALL"},
      {E_OUTOFMEMORY, "OUT_OF_MEMORY"},
      {E_FAIL, "UNKNOWN"},
      {S_FALSE, "UNKNOWN"},
  };
  // Names are looked up by exact code, so S_FALSE is UNKNOWN although it is a success. OK belongs
  // to S_OK alone.
  for (const Case& c : cases) EXPECT_STREQ(gpu::removedReasonName(c.hr), c.name) << c.name;
}

TEST(ClassifyGpuError, RulesApplyInOrder) {
  const std::string memory =
      "The graphics card does not have enough free memory for this project. Close other 3D applications, choose a lower "
      "resolution or the Performance quality, and try again.";
  const std::string removed =
      "The graphics driver stopped responding (device removed). Update the graphics driver, close other GPU-heavy "
      "applications and open the project again.";
  const std::string files = "Halvane Player files are missing or damaged (shader files). Reinstall or unpack the Player again.";
  // Some texts fit two rules and fix their order: "over budget and needs DXR 1.1" must count as
  // memory, not as missing DXR. Others guard against matching too much: "Shader" alone and the
  // fence wait messages fall through to the general error. 2289696800 is 0x887A0020, the driver's
  // internal error.
  struct Case {
    std::string text;
    const char* code;
    std::string message;
  } cases[] = {
      {"Create buffer HRESULT=2147942414", "gpu-out-of-memory", memory},
      {"Out of memory while building", "gpu-out-of-memory", memory},
      {"over budget and needs DXR 1.1", "gpu-out-of-memory", memory},
      {"Present HRESULT=2289696773", "gpu-device-removed", removed},
      {"x HRESULT=2289696774", "gpu-device-removed", removed},
      {"x HRESULT=2289696775", "gpu-device-removed", removed},
      {"x HRESULT=2289696800", "gpu-device-removed", removed},
      {"DXR 1.1 required", "no-dxr11", "This graphics card does not support hardware ray tracing DXR 1.1."},
      {"Cannot read kernels/trace.dxil", "player-files", files},
      {"Missing shader", "player-files", files},
      {"Shader", "gpu-error", "The GPU scene could not be created."},
      {"GPU busy: GPU work did not finish in 600 s (another program may be using the GPU heavily)", "gpu-error",
       "The GPU scene could not be created."},
      {"GPU work: fence wait failed", "gpu-error", "The GPU scene could not be created."},
      {"", "gpu-error", "The GPU scene could not be created."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with a value no case expects, so a path that forgets to set the code is caught, the
    // empty text included.
    std::string code = "previous";
    EXPECT_EQ(classifyGpuError(c.text, code), c.message);
    EXPECT_EQ(code, c.code);
  }
}

TEST(VramText, SizesAndTheMemorySentence) {
  // Half a megabyte is 524288 bytes and rounds up; one byte less rounds to 0.
  EXPECT_EQ(vram_accounting::formatSize(524287), "0 MB");
  EXPECT_EQ(vram_accounting::formatSize(524288), "1 MB");
  // The unit is chosen from the byte count before rounding, so one byte under a gigabyte reads
  // 1024 MB and not 1.00 GB.
  EXPECT_EQ(vram_accounting::formatSize((1ull << 30) - 1), "1024 MB");
  EXPECT_EQ(vram_accounting::formatSize(3ull << 29), "1.50 GB");
  EXPECT_EQ(vram_accounting::toMegabytes(0), 0);
  // Each part of the sentence drops out when its figures are zero, and a null or empty label drops
  // the "for".
  EXPECT_EQ(vram_accounting::outOfMemoryText(0, nullptr, 0, 0, 0, 0), "");
  EXPECT_EQ(vram_accounting::outOfMemoryText(1 << 20, "", 0, 0, 0, 0), " It needed 1 MB more.");
  EXPECT_EQ(vram_accounting::outOfMemoryText(1 << 20, "x", 0, 0, 0, 0), " It needed 1 MB more for x.");
  // Use of 2 MB exceeds the 1 MB allowed. The free amount must stop at 0, as an unsigned
  // subtraction would wrap to a huge number.
  EXPECT_EQ(vram_accounting::outOfMemoryText(0, nullptr, 1 << 20, 2 << 20, 0, 0),
            " Halvane uses 2 MB of the 1 MB of graphics memory Windows allows it right now (0 MB free).");
}

TEST(VramText, ScopesNestAndRestore) {
  EXPECT_EQ(vram_accounting::currentScope().bytes, 0u);
  {
    vram_accounting::ScopeGuard outer(10, "outer");
    {
      // An inner scope replaces the outer one whole. Its null label stays null and does not fall
      // back to "outer", so a size is never shown under another scope's name.
      vram_accounting::ScopeGuard inner(20, nullptr);
      EXPECT_EQ(vram_accounting::currentScope().bytes, 20u);
      EXPECT_EQ(vram_accounting::currentScope().label, nullptr);
    }
    EXPECT_STREQ(vram_accounting::currentScope().label, "outer");
  }
  EXPECT_EQ(vram_accounting::currentScope().label, nullptr);
}

}  // namespace

}  // namespace failure_test
