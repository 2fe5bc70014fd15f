// The GPU requirements check: each result code from a driven adapter description, and the facts of a
// fit adapter.

#include <gtest/gtest.h>

#include "gpu/adapter_selection.h"
#include "gpu/gpu_requirements.h"
#include "gpu_test_support.h"
#include "platform/environment.h"

namespace gpu_requirements_test {

using platform::cpu_device::AdapterSpec;

namespace {

// The adapter list and the remembered adapter choice outlive a single test, so both are put back
// before and after each one. Otherwise a test could be judged on the card of the one before it.
class GpuRequirements : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::unsetEnvironment("HALVANE_GPU");
    platform::cpu_device::restoreAdapters();
    gpu::resetAdapterChoiceForTesting();
  }
  void TearDown() override {
    platform::cpu_device::restoreAdapters();
    gpu::resetAdapterChoiceForTesting();
  }
  // The choice is reset after the new list is in place, so the check has to choose again from
  // exactly these adapters. An empty list stands for a machine without a graphics card. The
  // capture keeps the check's log lines out of the test output.
  static GpuCheckResult checkWith(std::vector<AdapterSpec> adapters) {
    platform::unsetEnvironment("HALVANE_GPU");
    platform::cpu_device::setAdaptersForTesting(std::move(adapters));
    gpu::resetAdapterChoiceForTesting();
    gpu_test::LogCapture quiet;
    return checkGpuRequirements();
  }
};

// A card that meets every requirement; tests spoil one property of a copy. Fields not set here
// keep the defaults of AdapterSpec, which are good enough to pass. The memory sizes are 3 GiB and
// 5 GiB, reported as 3072 and 5120 MB.
AdapterSpec card() {
  AdapterSpec a;
  a.name = u"Test Card";
  a.luid = 0x77;
  a.vendorId = 0x10de;
  a.deviceId = 0x2786;
  a.dedicatedVideoMemory = 3ull << 30;
  a.sharedSystemMemory = 5ull << 30;
  return a;
}

TEST_F(GpuRequirements, EachUnmetRequirementHasItsCodeAndSentence) {
  struct Case {
    const char* what;
    AdapterSpec adapter;
    const char* code;
    const char* message;
    std::int32_t dxrTier;
    std::int32_t shaderModel;
  };
  AdapterSpec software = card();
  software.name = u"Basic Render Driver";
  software.software = true;
  AdapterSpec oldD3d = card();
  // Feature level 11_0, below the required 12_0 (0xc000).
  oldD3d.featureLevel = 0xb000;
  AdapterSpec tier10 = card();
  tier10.raytracingTier = 10;
  // Higher than needed, so the ray tracing tier is the only thing that fails. The expected report
  // is still 0x65, because the query asks for no more than 6.5.
  tier10.shaderModel = 0x66;
  AdapterSpec noRt = card();
  noRt.raytracingTier = 0;
  AdapterSpec sm64 = card();
  sm64.shaderModel = 0x64;
  AdapterSpec smRejected = card();
  // Zero makes the device refuse the shader model query; the result is the same code as for a
  // model that is too low.
  smRejected.shaderModel = 0;
  // The last two numbers show how far the check got. The software adapter and the old feature
  // level fail before tier and shader model are known, so both stay 0. A card with too low a tier
  // still reports its shader model. A null message means that only a non-empty text is required.
  const Case cases[] = {
      {"software only", software, "software-adapter",
       "Only a software graphics adapter (\"Basic Render Driver\") is active. Install the graphics card driver.", 0, 0},
      {"below 12_0", oldD3d, "no-d3d12",
       "The graphics card \"Test Card\" does not support Direct3D 12 (feature level 12_0), or its driver is too old.", 0, 0},
      {"tier 1.0", tier10, "no-dxr11",
       "The graphics card \"Test Card\" does not support hardware ray tracing DXR 1.1. Halvane Player needs an NVIDIA "
       "GeForce RTX 20 series / AMD Radeon RX 6000 series / Intel Arc or newer, with a current driver.",
       10, 0x65},
      {"no ray tracing", noRt, "no-dxr11", nullptr, 0, 0x65},
      {"shader model 6.4", sm64, "no-sm65",
       "The graphics driver of \"Test Card\" does not support shader model 6.5. Update the graphics driver.", 11, 0x64},
      {"shader model query refused", smRejected, "no-sm65", nullptr, 11, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GpuCheckResult r = checkWith({c.adapter});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorCode, c.code);
    if (c.message) {
      EXPECT_EQ(r.userMessage, c.message);
    }
    EXPECT_FALSE(r.userMessage.empty());
    EXPECT_EQ(r.dxrTier, c.dxrTier);
    EXPECT_EQ(r.shaderModel, c.shaderModel);
    EXPECT_EQ(r.dedicatedVideoMemoryMb, 3072u);  // the description is read before any step can fail
  }

  const GpuCheckResult none = checkWith({});
  EXPECT_EQ(none.errorCode, "no-adapter");
  EXPECT_EQ(none.userMessage, "No graphics card was found.");
  EXPECT_EQ(none.adapterName, "");
}

TEST_F(GpuRequirements, AFitAdapterReportsAllItsFacts) {
  AdapterSpec fit = card();
  fit.driverVersion = 0x001F000200030004;
  fit.shaderModel = 0x66;  // the query asks no higher than 6.5
  GpuCheckResult r = checkWith({fit});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.errorCode, "");
  EXPECT_EQ(r.userMessage, "");
  EXPECT_EQ(r.adapterName, "Test Card");
  EXPECT_EQ(r.dedicatedVideoMemoryMb, 3072u);
  EXPECT_EQ(r.sharedSystemMemoryMb, 5120u);
  EXPECT_EQ(r.vendorId, 0x10deu);
  EXPECT_EQ(r.deviceId, 0x2786u);
  EXPECT_EQ(r.driverVersion, "31.2.3.4");
  // Not set by card(), so this is the default of AdapterSpec, feature level 12_2.
  EXPECT_EQ(r.featureLevel, 0xc200u);
  EXPECT_EQ(r.dxrTier, 11);
  EXPECT_EQ(r.shaderModel, 0x65);

  AdapterSpec newer = card();
  // Above the highest tier the check reports: 13 comes back as 12, and the card still passes.
  newer.raytracingTier = 13;
  newer.featureLevel = 0xc100;
  // An unknown driver version is no reason to refuse a card; the text just stays empty.
  newer.reportsDriverVersion = false;
  r = checkWith({newer});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.dxrTier, 12);
  EXPECT_EQ(r.featureLevel, 0xc100u);
  EXPECT_EQ(r.driverVersion, "");
}

TEST_F(GpuRequirements, TheCpuDeviceIsAFitAdapter) {
  // Has to be set before defaultAdapter() is called below, so that the description carries 1536
  // MB.
  platform::setEnvironment("HALVANE_CPU_DEVICE_VRAM_MB", "1536");
  const GpuCheckResult r = checkWith({platform::cpu_device::defaultAdapter()});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.adapterName, "Halvane CPU Device");
  EXPECT_EQ(r.dedicatedVideoMemoryMb, 1536u);
  EXPECT_EQ(r.driverVersion, "1.0.0.0");
  EXPECT_EQ(r.featureLevel, 0xc200u);
  EXPECT_EQ(r.dxrTier, 11);
  EXPECT_EQ(r.shaderModel, 0x65);
  // The expectations above do not end the test when they fail, so the variable is also removed
  // then and does not reach later tests.
  platform::unsetEnvironment("HALVANE_CPU_DEVICE_VRAM_MB");
}

}  // namespace

}  // namespace gpu_requirements_test
