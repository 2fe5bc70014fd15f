#pragma once

// The streamed scene: a scene whose asset holds no meshes starts with small empty geometry buffers, a
// static top level over a descriptor buffer that stays mapped and grows on demand, and a dynamic top
// level holding one instance that nothing can hit.

#include <array>
#include <cstdint>
#include <vector>

#include "renderer/renderer.h"
#include "renderer/stream_scene_slots.h"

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
