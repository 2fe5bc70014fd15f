#pragma once

// Emitter sampling as one part of the renderer.

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "renderer/emitter_cdf.h"

struct Asset;

// The scene needs transparent shadows at this face: the face asks for them and its material allows
// them, or its material has a transmissive layer (transmits: one entry per material, from
// transmissiveMaterials).
bool needsTransparentShadow(const Asset& asset, std::uint64_t face, const std::vector<std::int8_t>& transmits);
std::vector<std::int8_t> transmissiveMaterials(const Asset& asset);

// Owns what emitter sampling keeps between its set-up and the live edits that move emitters:
// - the emissive triangles of every mesh slot (in face order) and the (instance, mesh slot) pairs of
//   the instances that show them;
// - the header words of the emitter buffer (shadow-cull mode plus 16 with the opaque occluder; 1 while
//   the transparent-shadow kernels are in use; the first flag of the set-up) and, while the water
//   kernels are in use, the two words they replaced;
// - whether emitter sampling is on, whether the opaque occluder is, and whether the set-up allows the
//   transparent-shadow kernels;
// - the emitter buffer in place (one zero header from the scene build until the set-up replaces it).
// The renderer uploads the records and hands the part the buffer.
//
// Threads: the thread that owns the renderer (the load thread while the scene is built and set up,
// then the thread that draws); no locks.
//
// Guarantees: every mesh slot has at least one triangle and every pair names a slot that exists; the
// records always carry the kept header words; the water words replace the kept ones only between
// enterWaterKernels and leaveWaterKernels, and leaving puts back the words entering replaced.
class EmitterSampling {
 public:
  using InstancePairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

  // The emissive faces of every mesh become the mesh slots, and the instances that show a slot the
  // pairs. Returns whether some face of the scene needs transparent shadows. Throws for alpha-cutout
  // emitters and for an emitter on the reference instance's mesh (the moving Live Link instance),
  // and then changes nothing.
  bool gather(const Asset& asset, std::uint32_t referenceInstance);
  const std::vector<std::vector<EmitterTriangle>>& emitterMeshes() const { return emitterMeshes_; }
  const InstancePairs& emissiveInstances() const { return emissiveInstances_; }

  // The distribution of the slots over the pairs' current transforms (see buildEmitterCdf).
  EmitterCdf distribution(const InstanceDescOf& instanceDesc, bool live) const;
  // The records of the distribution with the header words.
  std::vector<EmitterRecord> records(const EmitterCdf& cdf) const;

  // A set-up chooses its kernels: whether it allows the transparent-shadow kernels.
  void beginSetUp(bool transparentShadowsAllowed) { transparentShadowsAllowed_ = transparentShadowsAllowed; }
  // Whether the opaque occluder goes with the set-up's shadow-cull scene.
  void chooseOpaqueOccluder(bool on) { opaqueOccluderOn_ = on; }
  // The set-up's header words are kept; emitter sampling is on once its buffer is in place.
  void keepHeaderWords(std::uint32_t shadowWord, std::uint32_t kernelWord, std::uint32_t firstFlagWord);
  void finishSetUp() { enabled_ = true; }
  bool enabled() const { return enabled_; }
  bool opaqueOccluderOn() const { return opaqueOccluderOn_; }
  bool transparentShadowsAllowed() const { return transparentShadowsAllowed_; }
  std::uint32_t shadowWord() const { return shadowWord_; }
  std::uint32_t kernelWord() const { return kernelWord_; }

  // The transparent-shadow kernels went on for the viewer under water: shadow word 0 and kernel
  // word 1, the kept words saved.
  void enterWaterKernels();
  // The saved words again.
  void leaveWaterKernels();

  void installBuffer(ComPtr<ID3D12Resource> buffer) { buffer_ = std::move(buffer); }
  ID3D12Resource* buffer() const { return buffer_.Get(); }

 private:
  std::vector<std::vector<EmitterTriangle>> emitterMeshes_;
  InstancePairs emissiveInstances_;
  std::uint32_t shadowWord_ = 0;
  std::uint32_t kernelWord_ = 0;
  std::uint32_t firstFlagWord_ = 0;
  std::uint32_t savedShadowWord_ = 0;
  std::uint32_t savedKernelWord_ = 0;
  bool enabled_ = false;
  bool opaqueOccluderOn_ = false;
  bool transparentShadowsAllowed_ = false;
  ComPtr<ID3D12Resource> buffer_;
};
