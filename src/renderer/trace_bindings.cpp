// The trace bindings: buffers, root views and the recording of the root parameters.

#include "renderer/trace_bindings.h"

#include <cstring>
#include <utility>

// The helper layer's upload (renderer/helper_layer.cpp): copies into an upload-heap buffer, throws when
// the buffer is narrower than size.
void updateConstantBuffer(ID3D12Resource* resource, const void* bytes, std::uint64_t size);

// Asks for both buffers unconditionally, whereas recordRoots makes one only when it is missing.
void TraceBindings::makeConstantBuffers(const BufferMaker& makeBuffer) {
  makeBuffer(frameConstantBuffer_, kFrameConstantBufferBytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ,
             false, "frame constants");
  makeBuffer(lightingConstantBuffer_, kLightingConstantBufferBytes, D3D12_HEAP_TYPE_UPLOAD,
             D3D12_RESOURCE_STATE_GENERIC_READ, false, "lighting constants");
}

// Moving the pointers in hands over the caller's references and drops the ones held here, so work
// still using the earlier buffers needs a reference of its own.
void TraceBindings::adoptAccumulation(ComPtr<ID3D12Resource> first, ComPtr<ID3D12Resource> second) {
  accumulationBuffer_ = std::move(first);
  accumulationBufferB_ = std::move(second);
}

// The returned pointer is borrowed: the class keeps the reference, and later calls return the same
// buffer without using makeBuffer.
ID3D12Resource* TraceBindings::ensurePixelReadback(const BufferMaker& makeBuffer) {
  if (!pixelReadback_) {
    makeBuffer(pixelReadback_, kernels::kPickResultBytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST,
               false, "pixel readback");
  }
  return pixelReadback_.Get();
}

void TraceBindings::bindRootView(std::uint32_t parameter, D3D12_GPU_VIRTUAL_ADDRESS address) {
  // A parameter outside the table is ignored, and boundRootView answers 0 for it, the same as for
  // one that is not bound.
  if (parameter < rootViews_.size()) rootViews_[parameter] = address;
}

D3D12_GPU_VIRTUAL_ADDRESS TraceBindings::boundRootView(std::uint32_t parameter) const {
  return parameter < rootViews_.size() ? rootViews_[parameter] : 0;
}

void TraceBindings::useClipBlock(const std::array<std::uint32_t, kernels::kClipBlockBytes / 4>& block) {
  // The copy below moves raw bytes, so a change to either block's size has to stop the build here.
  // The block reaches the GPU buffer only with the next recordConstants.
  static_assert(sizeof(block) == sizeof(frameConstants_.clip));
  std::memcpy(frameConstants_.clip.data(), block.data(), sizeof(block));
}

void TraceBindings::useFrameBlock(const kernels::FrameBlock& block, bool clipOn) {
  frameConstants_.frame = block;
  // With clipOn false this wipes even a clip block put in just before, so a frame that clips needs
  // both useClipBlock and clipOn true.
  if (!clipOn) frameConstants_.clip.fill(0);
}

// Has to run before recordConstants on the same list: it makes the buffers that call fills, and
// changing the root signature discards root arguments already set.
void TraceBindings::recordRoots(const Context& context) {
  if (!frameConstantBuffer_) {
    context.makeBuffer(frameConstantBuffer_, kFrameConstantBufferBytes, D3D12_HEAP_TYPE_UPLOAD,
                       D3D12_RESOURCE_STATE_GENERIC_READ, false, "frame constants");
  }
  if (!lightingConstantBuffer_) {
    context.makeBuffer(lightingConstantBuffer_, kLightingConstantBufferBytes, D3D12_HEAP_TYPE_UPLOAD,
                       D3D12_RESOURCE_STATE_GENERIC_READ, false, "lighting constants");
  }
  const std::uint64_t pixels = context.outputPixels;
  // Width of a buffer is its size in bytes. At 1920 x 1080 the first needs 2,073,600 x 16 =
  // 33,177,600 bytes and the second 32 more. A smaller output keeps the larger buffers; growing
  // replaces both together, so their contents do not carry over.
  if (!accumulationBuffer_ || accumulationBuffer_->GetDesc().Width < pixels * kernels::kAccumulationPixelBytes) {
    context.makeBuffer(accumulationBuffer_, pixels * kernels::kAccumulationPixelBytes, D3D12_HEAP_TYPE_DEFAULT,
                       D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "accumulation");
    context.makeBuffer(accumulationBufferB_, pixels * kernels::kAccumulationPixelBytes + kernels::kPickResultBytes,
                       D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "accumulation second");
  }

  // 1. Root signature, pipeline, heap.
  ID3D12GraphicsCommandList* list = context.list;
  list->SetComputeRootSignature(context.rootSignature);
  list->SetPipelineState(context.pipeline);
  ID3D12DescriptorHeap* heaps[] = {context.heap};
  // The heap has to be set before the descriptor tables further down, which point into it.
  if (context.heap) list->SetDescriptorHeaps(1, heaps);

  // 2, 3. Root views: the scene buffers, the accumulation buffers, guides and scratch.
  using namespace kernels;
  // A bound view wins over the scene's own. The lookup has no range check, so p must be below
  // kRootViewCount.
  const auto view = [&](std::uint32_t p) { return rootViews_[p] != 0 ? rootViews_[p] : context.sceneViews[p]; };
  for (const std::uint32_t p : {kRootScene, kRootMovingScene, kRootPositions, kRootIndices, kRootFaceColours, kRootEmitters,
                                kRootEnvironment, kRootEnvironmentAlias, kRootShadingNormals, kRootInstanceMeshes,
                                kRootMaterialRecords, kRootMaterialFaces, kRootMeshOffsets, kRootLightBuffer,
                                kRootTextureTable, kRootInstances}) {
    list->SetComputeRootShaderResourceView(p, view(p));
  }
  list->SetComputeRootShaderResourceView(kRootShadowScene, view(kRootShadowScene));
  const D3D12_GPU_VIRTUAL_ADDRESS accumulation = accumulationBuffer_->GetGPUVirtualAddress();
  list->SetComputeRootUnorderedAccessView(kRootAccumulation, accumulation);
  list->SetComputeRootUnorderedAccessView(kRootAccumulationB, accumulationBufferB_->GetGPUVirtualAddress());
  list->SetComputeRootUnorderedAccessView(kRootScratch, view(kRootScratch));
  // The per-pixel records of the NRD and DLSS Ray Reconstruction paths take the guide parameters (the
  // trace writes them, the compose or the DLSS inputs pass reads them).
  const D3D12_GPU_VIRTUAL_ADDRESS guide1 = context.denoiserGuide1 ? context.denoiserGuide1 : rootViews_[kRootGuide1];
  const D3D12_GPU_VIRTUAL_ADDRESS guide2 = context.denoiserGuide2 ? context.denoiserGuide2 : rootViews_[kRootGuide2];
  // A guide is looked for in three places: the denoiser's record, the bound view, then the
  // accumulation buffer. The last always exists here, so the parameter never gets a null address.
  list->SetComputeRootUnorderedAccessView(kRootGuide1, guide1 ? guide1 : accumulation);
  list->SetComputeRootUnorderedAccessView(kRootGuide2, guide2 ? guide2 : accumulation);

  // 4. Descriptor tables.
  if (context.heap) {
    const D3D12_GPU_DESCRIPTOR_HANDLE start = context.heap->GetGPUDescriptorHandleForHeapStart();
    const std::uint64_t increment =
        context.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    list->SetComputeRootDescriptorTable(kRootTableA, start);
    // All three tables lie in one heap. The distance between descriptors depends on the device, so
    // slots are scaled by the queried increment: with an increment of 32, slot 10 would start 320
    // bytes in.
    list->SetComputeRootDescriptorTable(kRootTableB, {start.ptr + kTableBFirstSlot * increment});
    list->SetComputeRootDescriptorTable(kRootTableC, {start.ptr + kTableCFirstSlot * increment});
  }
}

// The blocks are copied by the CPU while recording, but the GPU reads the buffers when the list
// runs. Overwriting them before that work has finished would change its constants as well.
void TraceBindings::recordConstants(const Context& context) {
  using namespace kernels;
  // 6 to 8. Both blocks as they stand.
  updateConstantBuffer(frameConstantBuffer_.Get(), &frameConstants_, sizeof(frameConstants_));
  updateConstantBuffer(lightingConstantBuffer_.Get(), lightingConstants_.data(), lightingConstants_.size());

  // 9. Constant buffers.
  ID3D12GraphicsCommandList* list = context.list;
  list->SetComputeRootConstantBufferView(kRootFrameConstants, frameConstantBuffer_->GetGPUVirtualAddress());
  list->SetComputeRootConstantBufferView(kRootLightingConstants, lightingConstantBuffer_->GetGPUVirtualAddress());

  // 10. Delta output, 11. the fog pass.
  if (context.deltaKernel) {
    // The bound delta view is used only when one is bound and the frame is denoised; either
    // condition failing sends the output to the accumulation buffer. The scene's views are not
    // consulted here.
    const D3D12_GPU_VIRTUAL_ADDRESS delta = rootViews_[kRootDelta] && context.denoisedFrame
                                                ? rootViews_[kRootDelta]
                                                : accumulationBuffer_->GetGPUVirtualAddress();
    list->SetComputeRootUnorderedAccessView(kRootDelta, delta);
  }
  // Without the pass both root parameters are left unset, so a kernel that reads them needs a
  // non-zero address in the context.
  if (context.fogInscatter) {
    list->SetComputeRootUnorderedAccessView(kRootFogInscatter, context.fogInscatter);
    list->SetComputeRoot32BitConstant(kRootPassConstant, context.fogPassWord, 0);
  }
}

void TraceBindings::uploadFrameConstants(const kernels::FrameConstants& constants) const {
  // frameConstants_ stays as it was, so the next recordConstants puts the frame's own block back
  // into the same buffer. The buffer must already have been made.
  updateConstantBuffer(frameConstantBuffer_.Get(), &constants, sizeof(constants));
}
