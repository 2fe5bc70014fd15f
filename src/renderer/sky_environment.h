#pragma once

// The environment the kernels light the scene from, as one part of the renderer.
//
// Owns: the sky key of the bound environment, its map and alias buffers, importance flag and
// one-colour flag; the cache of recent environments; the cloudless daylight bake running on a task
// while the lighting moves; the ground colour of the last cloud-lit bake; the CPU copies of the
// scene's own environment; and the count of sky bakes.
//
// Threads: the UI (render) thread calls every member; the transient bake runs on a task of its own
// and touches nothing here until the UI thread takes its result.
//
// Guarantees: the bound map, alias table, importance and one-colour flag always belong together to
// the bound key (a map baked on the device is bound with its texels unseen, so not of one colour); the
// cache holds at most kCacheSize entries, most recently used first, with no entry of a transient bake;
// the scene's entry is under the all-zero key and can always be uploaded again from the CPU copies.
// Uploads go through the SkyUpload the caller hands in and run with its command list. Log lines are
// the renderer's ("SKY BAKE ...").

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <vector>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"
#include "renderer/sky_key.h"

struct LightingSettings;
struct TransientSkyJob;  // renderer/transient_sky_job.h

// Puts a copy of the bytes into a new default-heap buffer through a staging buffer the frame keeps
// until its submit; the copy is recorded into the frame's command list (label and location name the
// buffer).
using SkyUpload = std::function<void(ComPtr<ID3D12Resource>& out, const void* bytes, std::uint64_t size,
                                     const char* label, std::source_location location)>;

class SkyEnvironment {
 public:
  static constexpr std::size_t kCacheSize = 6;

  // One remembered environment: its sky key, map and alias buffers and importance flag.
  struct CacheEntry {
    SkyKey key{};
    ComPtr<ID3D12Resource> environment;
    ComPtr<ID3D12Resource> alias;
    std::int32_t importance = 0;
    bool oneColour = false;  // every texel of the map has one colour (oneColourMap)
  };

  SkyEnvironment() = default;
  SkyEnvironment(const SkyEnvironment&) = delete;
  SkyEnvironment& operator=(const SkyEnvironment&) = delete;

  // The scene's own environment, its map and importance table uploaded already: bound under the
  // all-zero key, and the cache then holds just it.
  void adoptScene(ComPtr<ID3D12Resource> map, ComPtr<ID3D12Resource> table, const std::vector<float>& texels,
                  const std::vector<std::uint32_t>& alias, std::int32_t importance);
  // Binds the remembered environment of the key and moves it to the cache's front; false when none is
  // remembered.
  bool recall(const SkyKey& key);
  // While the lighting moves: a finished transient bake is uploaded and bound (true), and a bake for
  // the key is started unless it is bound now. Never waits.
  bool pollTransientBake(const LightingSettings& settings, std::int32_t mode, const SkyKey& key, const SkyUpload& upload);
  // Makes the environment of the key (the scene's copies in mode 0, else a bake of the settings, with
  // clouds when asked) and binds it; remembered in the cache when `remember`.
  void bake(const LightingSettings& settings, std::int32_t mode, const SkyKey& key, bool clouds, bool remember,
            const SkyUpload& upload);
  // A map baked on the device for the key is bound; the alias table stays until adoptAlias.
  void adoptDeviceMap(const SkyKey& key, ComPtr<ID3D12Resource> map);
  // The alias table of the bound map, built elsewhere: bound, importance sampling on.
  void adoptAlias(ComPtr<ID3D12Resource> alias);
  // The bound key no longer matches any sky, so the next frame makes its environment again.
  void forgetKey();
  // One sky bake was recorded or run (see bakes()).
  void countBake() { ++bakes_; }
  // Waits for a transient bake that has finished, which joins its thread; its result stays.
  void joinFinishedBake();

  const SkyKey& key() const { return key_; }
  const ComPtr<ID3D12Resource>& map() const { return map_; }
  const ComPtr<ID3D12Resource>& alias() const { return alias_; }
  std::int32_t importance() const { return importance_; }
  // The bound map is of one colour: the trace lights with it without reading the map.
  bool oneColour() const { return oneColour_; }
  const std::vector<CacheEntry>& cache() const { return cache_; }
  const TransientSkyJob* transientBake() const { return transientJob_.get(); }
  // The ground colour of the last cloud-lit bake, for the cloud backdrop.
  const std::array<float, 3>& groundColour() const { return groundColour_; }
  // The sky bakes recorded or run so far (cloud bakes, their backdrop bands, daylight bakes).
  std::uint64_t bakes() const { return bakes_; }

 private:
  void bind(const SkyKey& key, ComPtr<ID3D12Resource> map, ComPtr<ID3D12Resource> alias, std::int32_t importance,
            bool oneColour);

  SkyKey key_{};
  ComPtr<ID3D12Resource> map_;
  ComPtr<ID3D12Resource> alias_;
  std::int32_t importance_ = 0;
  bool oneColour_ = false;
  std::vector<CacheEntry> cache_;  // most recently used first, at most kCacheSize
  std::shared_ptr<TransientSkyJob> transientJob_;
  std::array<float, 3> groundColour_{};
  std::vector<float> sceneTexels_;
  std::vector<std::uint32_t> sceneAlias_;
  std::int32_t sceneImportance_ = 0;
  bool sceneOneColour_ = false;
  std::uint64_t bakes_ = 0;
};
