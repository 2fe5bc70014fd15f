#pragma once

// Caustics as a part of the renderer: the generators built with the scene and the frame's photon
// passes.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "renderer/kernel_family_slot.h"
#include "renderer/scene_bounds.h"
#include "scene/light_record.h"

struct Asset;
struct LightingSettings;
namespace cache_passes {
struct PassHost;
}

// The renderer's instances as the generator list reads them.
struct CausticInstances {
  std::size_t count = 0;                                // instances of the top-level structure
  const std::vector<std::uint32_t>* meshes = nullptr;   // the mesh of every instance
  const std::vector<SceneBox>* meshBoxes = nullptr;     // one per mesh
  std::function<D3D12_RAYTRACING_INSTANCE_DESC(std::uint32_t)> desc;
};

// What one frame's photon passes are made from.
struct CausticPhotonFrame {
  const LightingSettings* settings = nullptr;  // the effective lighting settings
  const std::vector<LightRecord>* lights = nullptr;  // the light list of the buffer in place
  SceneBox sceneBounds;
  std::int32_t quality = 1;
  std::uint32_t sampleIndex = 0, frameNumber = 0;
  // keepGrid: the frame continues a banded pass, whose first frame made the grid; when its sample,
  // jitter and rows are those of the grid's photons, the grid is kept as it is. cameraOnly: nothing but
  // the camera changed since the frame before; when the sources, spheres and flags are those of the
  // grid's photons, the grid and its rows are kept, whatever their sample and jitter.
  bool keepGrid = false, cameraOnly = false;
};

// Owns the class of every material and mesh of the scene (host flags, water layers, mesh flags and
// their refractive materials), the instances' roles, the generator instances and their bounding
// spheres, the caustic kernels (trace, delta and photons, the clear pass, whether the trace kernel's
// material-record twin is installed), the photon grid and set-up rows buffers with their views, the
// state line's word, what the grid's photons were made of, and the switch at the last change.
//
// Threads: the load thread while the scene is built (buildGenerators), then the thread that draws; no
// locks.
//
// Guarantees: the mesh flags always follow the base flags and the water layers, and a change of
// either flags the generator list to be rebuilt before it is next read; the spheres are those of the
// generator instances of the last rebuild; the state line is written when the state changes; the grid
// is kept only for photons of the same set-up, and forgotten when caustics go off.
class Caustics {
 public:
  // The kernels as the renderer's kernel loading fills them.
  struct Kernels {
    KernelFamilySlot slot;  // main and delta "-ld-caus", photons as the second main
    ComPtr<ID3D12PipelineState> clear;
    bool twinAvailable = false;  // the main caustic kernel's "-hmr" twin is installed
  };

  // The class of every material and mesh of the scene (materials: the working record table).
  void buildGenerators(const Asset& asset, const std::vector<std::uint32_t>& materials, std::size_t materialCount);
  // New water layers (one per material): the mesh flags again; false when nothing changed.
  bool setWaterLayers(const std::vector<std::uint8_t>& waterLayers);
  // Every mesh's flags cleared, as a scene without glass or water has them.
  void clearMeshFlags();
  // An object moved: the generators' spheres are made again before they are next read.
  void objectMoved() { regenerate_ = true; }

  // On when switched on and some instance generates photons; rebuilds the generator list when flagged.
  bool active(bool enabled, const CausticInstances& instances);
  // Takes the frame's on/off state and switch; true when they call for a restart. Going off forgets
  // the grid's photons.
  bool turn(bool on, bool wasOn, std::pair<bool, std::int32_t> config);
  // The set-up rows, the state line when it changed, then the clear and photon passes on the trace's
  // root signature and bindings (unless the grid is kept).
  void recordPhotons(const cache_passes::PassHost& host, const CausticPhotonFrame& frame);

  Kernels& kernels() { return kernels_; }
  bool hasGeneratorMeshes() const { return !meshFlags_.empty(); }
  bool regenerating() const { return regenerate_; }
  const std::vector<std::uint8_t>& waterLayers() const { return waterLayers_; }
  const std::vector<std::uint8_t>& meshFlags() const { return meshFlags_; }
  const std::vector<std::vector<std::uint32_t>>& meshMaterials() const { return meshMaterials_; }
  const std::vector<std::array<float, 4>>& generatorSpheres() const { return generatorSpheres_; }
  // Frames that kept the grid of a banded pass, and moving frames that kept the photons.
  std::uint64_t gridsKept() const { return gridsKept_; }
  std::uint64_t gridsReused() const { return gridsReused_; }

 private:
  // What the grid's photons were made of: the sample, the jitter and the set-up rows.
  struct GridSource {
    std::uint32_t sample = 0, frame = 0;
    std::vector<std::array<std::uint32_t, 4>> rows;
  };

  void rebuildGeneratorList(const CausticInstances& instances);

  std::vector<std::uint8_t> hostFlags_;     // one per material: 0, 1 or 2
  std::vector<std::uint8_t> waterLayers_;   // one per material: 1 for a water layer
  std::vector<std::uint8_t> meshFlags_;     // one per mesh: base flags plus 8 with a water layer
  std::vector<std::uint8_t> meshBaseFlags_;
  std::vector<std::vector<std::uint32_t>> meshMaterials_;  // sorted, without repeats
  std::vector<std::uint8_t> instanceRoles_;  // one per instance: 0 none, 1 generator or other, 3 pane
  std::vector<std::uint32_t> generatorInstances_;
  std::vector<std::array<float, 4>> generatorSpheres_;  // centre x, y, z and radius
  bool regenerate_ = false;
  Kernels kernels_;
  ComPtr<ID3D12Resource> gridBuffer_, rowsBuffer_;
  std::uint64_t rowsCapacity_ = 0;
  std::uint32_t stateWord_ = 0;
  bool stateLogged_ = false;
  std::optional<GridSource> gridSource_;  // none before the first photons
  std::uint64_t gridsKept_ = 0;
  std::uint64_t gridsReused_ = 0;
  std::pair<bool, std::int32_t> config_{false, 1};  // the switch at the last change
};
