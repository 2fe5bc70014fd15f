#pragma once

// The streamed scene: a scene whose asset holds no meshes starts with small empty geometry buffers, a
// static top level over a descriptor buffer that stays mapped and grows on demand, and a dynamic top
// level holding one instance that nothing can hit.

#include <array>
#include <cstdint>
#include <vector>

#include "renderer/renderer.h"

// One stream buffer per geometry role: 0 vertex positions, 1 triangle indices, 2 face colours,
// 3 material face records, 4 shading normals.
struct StreamBufferSlot {
  ComPtr<ID3D12Resource> buffer;
  std::vector<std::uint64_t> list;
  std::array<std::uint64_t, 2> words{};  // word 1: the buffer's capacity in bytes
  std::uint8_t flag = 0;
};

struct StreamSceneState {
  std::uint32_t layers = 1;  // material records, at least 1
  ComPtr<ID3D12Resource> descriptorBuffer;
  void* mappedDescriptors = nullptr;  // mapped for the buffer's life
  std::uint64_t descriptorCapacity = 0;
  ComPtr<ID3D12Resource> staticScratch;
  std::uint64_t keptStaticSize = 0;
  std::uint64_t staticScratchSize = 0;
};

struct StreamSceneOps {
  // Makes the state and the five stream buffers, which become the renderer's geometry buffers.
  static void create(Renderer& renderer, std::int32_t kind, std::uint64_t reserve, bool keep);
  // Records the build of the static top level over the renderer's instance descriptors and a UAV
  // barrier on it; neither resets the command list nor submits.
  static void buildStaticTlas(Renderer& renderer);
  // Releases slots whose buffer is no longer the renderer's buffer of the role; empties the slots
  // when none holds a buffer.
  static void pruneResourceCache(Renderer& renderer);
  // The word (0 or 1) of the first slot holding key; 0 when none does.
  static std::uint64_t cachedResource(const Renderer& renderer, const ID3D12Resource* key, bool* found,
                                      std::uint8_t word);
};

// The scene buffer a stream slot stands for.
SceneBuffers::Geometry streamRole(std::size_t slot);
// The instance descriptor nothing can hit: identity transform, mask 0, no bottom level.
D3D12_RAYTRACING_INSTANCE_DESC emptyInstanceDesc();
