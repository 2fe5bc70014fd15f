#pragma once

// The shadow scenes as one part of the renderer.

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/d3d12/d3d12.h"

// Owns the structures shadow rays use instead of the scene's, and the water-shadow switch:
// - the shadow glass instances (each with the bottom level it uses there), the bottom levels made of
//   the glass faces alone where a mesh is only partly glass, and the shadow glass top level;
// - the occluder-rest instances (the opaque rest of a glass mesh, with the instance's own bottom level
//   when the entry was made), their compacted bottom levels and the bytes they take;
// - whether the viewer is under water, whether the transparent-shadow kernels are waiting to be
//   switched on for it, and whether they are on.
// The renderer builds the structures and hands the part what it built.
//
// Threads: the thread that owns the renderer (the load thread while the scene is set up, then the
// thread that draws); no locks.
//
// Guarantees: the occluder-rest bytes are those of the kept occluder-rest bottom levels; releasing the
// structures releases every bottom and top level of the part; there is no shadow glass top level while
// the viewer is under water; coming out of the water drops a pending switch.
class ShadowScenes {
 public:
  struct OccluderRestInstance {
    std::uint32_t instance;
    std::uint64_t restBlas;   // the occluder-rest bottom level
    std::uint64_t builtBlas;  // the instance's bottom level when the entry was made
  };
  using GlassInstances = std::vector<std::pair<std::uint32_t, std::uint64_t>>;  // (instance, bottom level)

  // A set-up starts again: no shadow glass instance.
  void clearGlassInstances() { glassInstances_.clear(); }
  void addGlassInstance(std::uint32_t instance, std::uint64_t blas) { glassInstances_.emplace_back(instance, blas); }
  const GlassInstances& shadowGlassInstances() const { return glassInstances_; }

  // Releases the shadow glass top level, the glass bottom levels and the occluder rest.
  void releaseStructures();
  // A bottom level of a mesh's glass faces alone.
  void keepCullBlas(ComPtr<ID3D12Resource> blas) { cullBlasList_.push_back(std::move(blas)); }
  const std::vector<ComPtr<ID3D12Resource>>& shadowCullBlasList() const { return cullBlasList_; }

  // The new shadow glass top level (none under water).
  void installGlassTlas(ComPtr<ID3D12Resource> tlas);
  // Releases the shadow glass top level; true when there was one.
  bool dropGlassTlas();
  ID3D12Resource* shadowGlassTlas() const { return glassTlas_.Get(); }

  // Releases the occluder rest.
  void releaseOccluderRest();
  // An occluder-rest bottom level: its bytes count.
  void keepOccluderRestBlas(ComPtr<ID3D12Resource> blas);
  void addOccluderRestInstance(const OccluderRestInstance& entry) { restInstances_.push_back(entry); }
  const std::vector<OccluderRestInstance>& occluderRestInstances() const { return restInstances_; }
  const std::vector<ComPtr<ID3D12Resource>>& occluderRestBlasList() const { return restBlasList_; }
  std::uint64_t occluderRestBytes() const { return restBytes_; }

  // The viewer went under water or came out; false when that is no change. Coming out drops a pending
  // switch; going in leaves the top level to the renderer (dropGlassTlas), which logs it.
  bool setViewerInWater(bool inWater);
  bool viewerInWater() const { return viewerInWater_; }
  // A set-up starts on land with the kernels it chooses.
  void resetWater() { viewerInWater_ = waterKernelsOn_ = false; }
  // The transparent-shadow kernels are being compiled for the viewer under water.
  void requestWaterKernels() { waterSwitchPending_ = true; }
  bool waterShadowSwitchPending() const { return waterSwitchPending_; }
  // The pending switch is taken (before the kernels change), then the kernels are in use.
  void takeWaterSwitch() { waterSwitchPending_ = false; }
  void waterKernelsSwitchedOn() { waterKernelsOn_ = true; }
  // The viewer came out of the water and the kernels of the set-up are back.
  void waterKernelsSwitchedOff() { waterKernelsOn_ = false; }
  bool waterShadowKernelsOn() const { return waterKernelsOn_; }

 private:
  GlassInstances glassInstances_;
  std::vector<ComPtr<ID3D12Resource>> cullBlasList_;
  ComPtr<ID3D12Resource> glassTlas_;
  std::vector<OccluderRestInstance> restInstances_;
  std::vector<ComPtr<ID3D12Resource>> restBlasList_;
  std::uint64_t restBytes_ = 0;
  bool viewerInWater_ = false;
  bool waterSwitchPending_ = false;
  bool waterKernelsOn_ = false;
};
