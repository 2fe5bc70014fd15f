#pragma once

// A test Renderer on the CPU device with the full descriptor heap, a small loaded scene whose Asset
// the tests then change (records, reflection bitmaps, texture cache), the log lines, and the views
// the descriptor slots hold.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/descriptor_probe.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"

namespace test_support {

class MaterialsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::resetCounters();
    // The texture service's thread logs too: the lines are taken under a lock.
    platform::setLogSinkForTesting([this](const std::string& line) {
      const std::lock_guard<std::mutex> hold(linesMutex);
      lines.push_back(line);
    });
    r = makeCpuRenderer();
    D3D12_DESCRIPTOR_HEAP_DESC heap{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 16528,
                                    D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_EQ(r->device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(r->uavHeap.ReleaseAndGetAddressOf())), S_OK);
    r->resetCommandList();
  }
  void TearDown() override { platform::setLogSinkForTesting({}); }

  // The scene folder below TMPDIR, with the files a minimal scene needs (materials of the spec).
  std::filesystem::path writeScene(const testsupport::MaterialsSpec& materials = {}) {
    const char* tmp = std::getenv("TMPDIR");
    folder = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / "materials-scene";
    std::filesystem::create_directories(folder);
    platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(testsupport::singleTriangleScene()));
    platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(materials));
    for (const auto& [name, bytes] : testsupport::requiredSceneCompanions(materials))
      platform::writeFileAtomically(folder / name, bytes);
    return folder;
  }

  std::unique_ptr<Asset> loadScene(const testsupport::MaterialsSpec& materials = {}) {
    writeScene(materials);
    return std::make_unique<Asset>(folder / "scene.olr");
  }

  std::uint32_t base() const { return static_cast<std::uint32_t>(r->uavHeapBase); }

  platform::cpu_device::ShaderResourceViewRecord viewAt(std::uint32_t slot) {
    platform::cpu_device::ShaderResourceViewRecord record;
    EXPECT_TRUE(platform::cpu_device::readShaderResourceView(r->device.Get(), r->uavCpuDescriptor(slot), record))
        << slot;
    return record;
  }

  std::vector<std::string> starting(const std::string& prefix) const {
    const std::lock_guard<std::mutex> hold(linesMutex);
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  void clearLines() {
    const std::lock_guard<std::mutex> hold(linesMutex);
    lines.clear();
  }

  mutable std::mutex linesMutex;
  std::vector<std::string> lines;
  std::unique_ptr<Renderer> r;
  std::filesystem::path folder;
};

}  // namespace test_support
