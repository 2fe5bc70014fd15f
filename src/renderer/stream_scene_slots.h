#pragma once

// The renderer's streamed scene, for an asset without meshes: its state (the material layer count, the
// static top level's descriptor buffer with its mapping and capacity, the kept size and the scratch of
// that level) and the five stream buffer slots. The Renderer holds one; StreamSceneOps and
// Renderer::buildStreamStart start it, the bookkeeping of the renderer's geometry buffers prunes the
// slots, and the memory accounting reads them.
//
// Threads: the thread that owns the renderer; no locks.
//
// Guarantees: no state and no slots until start(); once started, the state stays until the next start
// (which frees the previous one when its last holder releases it); the slots exist from the start until
// prune finds none of them holding a buffer.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"

// One stream buffer per geometry role: 0 vertex positions, 1 triangle indices, 2 face colours,
// 3 material face records, 4 shading normals.
struct StreamBufferSlot {
  ComPtr<ID3D12Resource> buffer;
  std::vector<std::uint64_t> list;
  std::array<std::uint64_t, 2> words{};  // word 1: the buffer's capacity in bytes
  std::uint8_t flag = 0;

  // Empty: no buffer, no list, both words and the flag 0.
  void reset();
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

class StreamScene {
 public:
  using Slots = std::array<StreamBufferSlot, 5>;

  // A new state and five empty slots.
  void start();
  bool started() const { return state_ != nullptr; }
  // The state; null before the start.
  StreamSceneState* state() { return state_.get(); }
  const StreamSceneState* state() const { return state_.get(); }
  // The slots; null before the start and after a prune that left none holding a buffer.
  Slots* slots() { return slots_.get(); }
  const Slots* slots() const { return slots_.get(); }
  // Empties the slots whose buffer current(slot index) no longer is; drops the slots when none holds a
  // buffer any more.
  void prune(const std::function<const ID3D12Resource*(std::size_t)>& current);
  // The word (0 or 1) of the first slot holding key; 0 (found false) when none does.
  std::uint64_t slotWord(const ID3D12Resource* key, bool* found, std::uint8_t word) const;

 private:
  std::shared_ptr<StreamSceneState> state_;
  std::shared_ptr<Slots> slots_;
};
