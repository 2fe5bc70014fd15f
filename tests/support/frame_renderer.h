#pragma once

// A Renderer for frame tests: on the pipeline registry's device and root signature, with the kernels
// of a folder, its queue, list, fence, heap and the three fixed pipelines, and no scene.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpu/pipeline_registry.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/d3d12.h"
#include "renderer/renderer.h"

namespace test_support {

inline std::unique_ptr<Renderer> makeFrameRenderer(const std::filesystem::path& folder, std::uint32_t width,
                                                   std::uint32_t height) {
  gpu::PipelineRegistry::enqueue({}, 0, 0);
  auto renderer = std::make_unique<Renderer>(width, height);
  Renderer& r = *renderer;
  r.device = gpu::PipelineRegistry::instance().device();
  r.kernelSets().setRootSignature(gpu::PipelineRegistry::instance().rootSignature());
  r.kernelSets().setSource(folder, false, false);
  D3D12_COMMAND_QUEUE_DESC q{};
  EXPECT_EQ(r.device->CreateCommandQueue(&q, IID_PPV_ARGS(r.queue.ReleaseAndGetAddressOf())), S_OK);
  EXPECT_EQ(r.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                             IID_PPV_ARGS(r.commandAllocator.ReleaseAndGetAddressOf())),
            S_OK);
  EXPECT_EQ(r.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, r.commandAllocator.Get(), nullptr,
                                        IID_PPV_ARGS(r.commandList.ReleaseAndGetAddressOf())),
            S_OK);
  r.commandList->Close();
  EXPECT_EQ(r.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(r.fence.ReleaseAndGetAddressOf())), S_OK);
  r.fenceEvent = platform::createEvent(false);
  D3D12_DESCRIPTOR_HEAP_DESC h{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 16528, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  EXPECT_EQ(r.device->CreateDescriptorHeap(&h, IID_PPV_ARGS(r.uavHeap.ReleaseAndGetAddressOf())), S_OK);
  r.uavHeapBase = 16;
  r.postChain.placeDescriptors(16);  // as loading the post pipelines sets it
  r.requestRenderSize(width, height);
  r.rayPipeline = r.loadPipeline(folder / "ray.dxil");
  r.filterPipeline = r.loadPipeline(folder / "ray-filter.dxil");
  r.tonemapPipeline = r.loadPipeline(folder / "ray-tonemap.dxil");
  return renderer;
}

// A dispatch as a frame recorded it: the kernel ("entry+variant") and its groups.
struct SeenDispatch {
  std::string kernel;
  std::uint32_t groupsX = 0, groupsY = 0;
};

// The dispatches recorded into the list while body runs.
inline std::vector<SeenDispatch> dispatchesOf(ID3D12GraphicsCommandList* list, const std::function<void()>& body) {
  std::vector<SeenDispatch> seen;
  platform::cpu_device::observeDispatches(list, [&](const platform::cpu_device::RecordedDispatch& d) {
    SeenDispatch s{d.entry, d.groups[0], d.groups[1]};
    for (const std::string& v : d.variants) s.kernel += "+" + v;
    seen.push_back(s);
  });
  body();
  platform::cpu_device::observeDispatches(list, nullptr);
  return seen;
}

}  // namespace test_support
