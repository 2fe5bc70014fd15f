#pragma once

// A Renderer on the CPU device with the GPU objects its helper layer uses, made as its constructor
// makes them, but without a scene.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/folders.h"
#include "renderer/renderer.h"

namespace test_support {

// With a size, the renderer's output is width x height pixels.
inline std::unique_ptr<Renderer> makeCpuRenderer(std::uint32_t width = 0, std::uint32_t height = 0) {
  auto r = width > 0 ? std::make_unique<Renderer>(width, height) : std::make_unique<Renderer>();
  EXPECT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(r->device.ReleaseAndGetAddressOf())), S_OK);
  D3D12_COMMAND_QUEUE_DESC q{};
  EXPECT_EQ(r->device->CreateCommandQueue(&q, IID_PPV_ARGS(r->queue.ReleaseAndGetAddressOf())), S_OK);
  EXPECT_EQ(r->device->CreateCommandQueue(&q, IID_PPV_ARGS(r->presentQueue.ReleaseAndGetAddressOf())), S_OK);
  EXPECT_EQ(r->device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(r->presentFence.ReleaseAndGetAddressOf())), S_OK);
  EXPECT_EQ(r->device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                              IID_PPV_ARGS(r->commandAllocator.ReleaseAndGetAddressOf())),
            S_OK);
  EXPECT_EQ(r->device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, r->commandAllocator.Get(), nullptr,
                                         IID_PPV_ARGS(r->commandList.ReleaseAndGetAddressOf())),
            S_OK);
  r->commandList->Close();
  EXPECT_EQ(r->device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(r->fence.ReleaseAndGetAddressOf())), S_OK);
  r->fenceEvent = platform::createEvent(false);
  D3D12_DESCRIPTOR_HEAP_DESC h{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 64, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  EXPECT_EQ(r->device->CreateDescriptorHeap(&h, IID_PPV_ARGS(r->uavHeap.ReleaseAndGetAddressOf())), S_OK);
  r->uavHeapBase = 16;
  return r;
}

// The main kernel file of the kernels the build writes beside the test programs.
inline std::filesystem::path builtKernelPath() { return platform::executableFolder() / "ray.dxil"; }

// Copies the built kernel files into folder (made when missing), so that a test may remove some.
inline void copyBuiltKernels(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  for (const auto& entry : std::filesystem::directory_iterator(platform::executableFolder())) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".dxil" || name == "ggx-energy.bin") {
      std::filesystem::copy_file(entry.path(), folder / name, std::filesystem::copy_options::overwrite_existing);
    }
  }
}

}  // namespace test_support
