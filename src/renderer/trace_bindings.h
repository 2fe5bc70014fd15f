#pragma once

// The trace bindings: the two constant blocks of the frame (frame constants with the clip block, and
// the lighting constants) with their upload buffers, the root views that replace the scene's own
// buffers, the two accumulation buffers, the pick readback and the frame's integer path depth; and the
// recording of the root parameters every path-tracing kernel reads (layouts in kernels/bindings.h).
//
// Threads: the thread that draws (the scene build makes the constant buffers on the load thread
// before the renderer is handed over); no locks.
//
// Guarantees: the constant buffers, once made, hold 1,024 and 768 bytes; the accumulation buffers are
// made together and hold at least 16 bytes for every output pixel asked for (the second 32 bytes
// more, for the pick result); a recording binds a buffer at every root view parameter (a bound view,
// else the scene's own, and the accumulation buffer for a missing guide or delta image), uploads both
// blocks as they stand and binds them; the clip block is zero unless a clip block was put in since
// the last frame block without the clip family.

#include <array>
#include <cstdint>
#include <functional>

#include "kernels/bindings.h"
#include "platform/d3d12/d3d12.h"

class TraceBindings {
 public:
  static constexpr std::uint32_t kRootViewCount = 34;
  static constexpr std::uint64_t kFrameConstantBufferBytes = 1024;
  static constexpr std::uint64_t kLightingConstantBufferBytes = 768;
  using LightingBlock = std::array<std::uint8_t, kernels::kLightingConstantsBytes>;
  // One committed buffer of the renderer, tagged for VRAM accounting and named by its label.
  using BufferMaker = std::function<void(ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                                         D3D12_RESOURCE_STATES initialState, bool uav, const char* label)>;

  // What one recording of the bindings needs of the renderer.
  struct Context {
    ID3D12Device* device = nullptr;
    ID3D12GraphicsCommandList* list = nullptr;
    ID3D12RootSignature* rootSignature = nullptr;
    ID3D12PipelineState* pipeline = nullptr;
    ID3D12DescriptorHeap* heap = nullptr;  // null: no descriptor tables
    BufferMaker makeBuffer;
    // The frame's output pixels (the accumulation buffers grow to them).
    std::uint64_t outputPixels = 0;
    // The scene's own buffers by root parameter (0 where the scene has none).
    std::array<D3D12_GPU_VIRTUAL_ADDRESS, kRootViewCount> sceneViews{};
    // The denoiser's per-pixel records for the two guide parameters, 0 when the frame has none.
    D3D12_GPU_VIRTUAL_ADDRESS denoiserGuide1 = 0, denoiserGuide2 = 0;
    // The trace writes a delta image; a denoised frame writes it to the bound delta view.
    bool deltaKernel = false;
    bool denoisedFrame = false;
    // The fog pass's inscatter buffer (0 without the pass) and its pass word.
    D3D12_GPU_VIRTUAL_ADDRESS fogInscatter = 0;
    std::uint32_t fogPassWord = 0;
  };

  // The scene build: both constant buffers, made new.
  void makeConstantBuffers(const BufferMaker& makeBuffer);
  // Takes accumulation buffers made elsewhere (the second may be null).
  void adoptAccumulation(ComPtr<ID3D12Resource> first, ComPtr<ID3D12Resource> second);
  // The pick readback (32 bytes, readback heap), made on first use.
  ID3D12Resource* ensurePixelReadback(const BufferMaker& makeBuffer);
  // Binds a buffer at a root view parameter in place of the scene's own (0: the scene's again).
  void bindRootView(std::uint32_t parameter, D3D12_GPU_VIRTUAL_ADDRESS address);
  // The view bound at a parameter, or 0 when the scene's own applies.
  D3D12_GPU_VIRTUAL_ADDRESS boundRootView(std::uint32_t parameter) const;

  // The clip block of the section plane; cleared by the next frame block without the clip family.
  void useClipBlock(const std::array<std::uint32_t, kernels::kClipBlockBytes / 4>& block);
  // The frame block of the recording (the clip block is cleared unless clipOn).
  void useFrameBlock(const kernels::FrameBlock& block, bool clipOn);
  // The lighting constants of the frame.
  void useLightingConstants(const LightingBlock& block) { lightingConstants_ = block; }
  // The frame's integer path depth, 0..8.
  void usePathDepth(std::uint32_t depth) { pathDepth_ = depth; }

  // Steps 1 to 4 of a recording: the buffers the frame needs (made when missing or too small), root
  // signature, pipeline and heap, the root views and the descriptor tables.
  void recordRoots(const Context& context);
  // Steps 6 to 11: both constant blocks uploaded and bound, the delta output and the fog pass.
  void recordConstants(const Context& context);
  // Uploads a frame constant block of its own (a pre-pass's) in place of the frame's.
  void uploadFrameConstants(const kernels::FrameConstants& constants) const;

  const kernels::FrameConstants& frameConstants() const { return frameConstants_; }
  const LightingBlock& lightingConstants() const { return lightingConstants_; }
  ID3D12Resource* frameConstantBuffer() const { return frameConstantBuffer_.Get(); }
  ID3D12Resource* lightingConstantBuffer() const { return lightingConstantBuffer_.Get(); }
  ID3D12Resource* accumulationBuffer() const { return accumulationBuffer_.Get(); }
  ID3D12Resource* accumulationBufferB() const { return accumulationBufferB_.Get(); }
  ID3D12Resource* pixelReadback() const { return pixelReadback_.Get(); }
  std::uint32_t rendererPathDepth() const { return pathDepth_; }

 private:
  kernels::FrameConstants frameConstants_;
  LightingBlock lightingConstants_{};
  ComPtr<ID3D12Resource> frameConstantBuffer_;     // 1,024 bytes, upload heap
  ComPtr<ID3D12Resource> lightingConstantBuffer_;  // 768 bytes, upload heap
  // GPU addresses of buffers by root parameter that replace the scene's own; 0: not bound.
  std::array<D3D12_GPU_VIRTUAL_ADDRESS, kRootViewCount> rootViews_{};
  ComPtr<ID3D12Resource> accumulationBuffer_;   // root UAV 12: 16 bytes per output pixel
  ComPtr<ID3D12Resource> accumulationBufferB_;  // root UAV 13: 16 bytes per output pixel and 32 more
  ComPtr<ID3D12Resource> pixelReadback_;        // 32 bytes, readback heap
  std::uint32_t pathDepth_ = 3;                 // the frame's integer path depth, 0..8
};
