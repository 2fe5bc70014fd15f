#pragma once

// The scene's textures as one part of the renderer.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/d3d12/d3d12.h"

struct ReflectionBitmap;
struct TextureServiceInputs;
namespace texture_bc {
struct GpuArray;
}

namespace texture_streaming {
class Streamer;
}
namespace texsvc {
class Service;
}

// What the texture uploads need of the renderer.
struct TextureUploadContext {
  ID3D12Device* device = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;  // the copies and transitions are recorded on it
  std::uint32_t heapBase = 0;                 // the renderer's base slot of the shader-visible heap
  // The CPU handle of an absolute slot of the shader-visible heap.
  std::function<D3D12_CPU_DESCRIPTOR_HANDLE(std::uint32_t)> viewSlot;
  // An upload-heap buffer of that many bytes, made as the renderer's own.
  std::function<void(ComPtr<ID3D12Resource>&, std::uint64_t)> createUploadBuffer;
  std::vector<ComPtr<ID3D12Resource>>* staging = nullptr;  // upload buffers kept until the submit
  std::uint64_t dedicatedVideoMemory = 0;                   // bytes; 0 when not known
};

// Owns the scene's texture arrays: per group (albedo, surface, roughness) the first chunk, which
// sits behind the group's primary slot, and the chunks of the group's texture-array descriptors; the
// albedo layer count; the most top levels any 8-bit or BC upload left out; the GGX energy table
// texture; the reflection bitmaps uploaded as plain 2-D textures; the texture streamer; and the
// texture service with the time it was started for the scene and whether its settled line was
// written. The renderer makes the resources and writes the views, then hands them to the part.
//
// Threads: the thread that owns the renderer (the load thread while the scene is built, then the
// thread that draws); no locks.
//
// Guarantees: a group's first chunk and chunks change together; dropping the arrays leaves no chunk,
// no layer count and no streamer; the level drop never shrinks; the service survives scene changes,
// and each start for a scene restarts its clock and clears its settled line together.
class SceneTextures {
 public:
  static constexpr std::uint32_t kGroups = 3;  // albedo, surface, roughness

  // Uploads an 8-bit set of layers (edge x edge texel words each) as chunk arrays of at most 2048
  // layers with CPU-built mip chains; chunk 0's view goes to the primary slot (1 albedo, 2 surface),
  // the others to the set's texture-array group. Returns the chunks in order; notes the level drop.
  // Throws "Invalid texture array dimensions".
  std::vector<ComPtr<ID3D12Resource>> uploadTextureArrays(const TextureUploadContext& context,
                                                          const std::vector<std::uint32_t>& texels, std::uint32_t edge,
                                                          std::uint32_t layers, bool srgb, std::uint32_t slot);
  // One chunk of layers layers out of a set of totalLayers, its view written at the absolute slot.
  ComPtr<ID3D12Resource> uploadTextureArray(const TextureUploadContext& context, const std::uint32_t* texels,
                                            std::uint32_t edge, std::uint32_t layers, bool srgb, std::uint32_t slot,
                                            std::uint32_t totalLayers);
  // A half-float set (four halves per texel, each finite and within [0, 1]) as one array.
  static ComPtr<ID3D12Resource> uploadFloatTextureArray(const TextureUploadContext& context,
                                                        const std::vector<std::uint16_t>& halfs, std::uint32_t edge,
                                                        std::uint32_t layers, std::uint32_t slot);
  // The 32 chunk views of texture-array group 0 (albedo), 1 (surface) or 2 (roughness); slots past
  // the chunks, and absent chunks, get null views. With a BC record, slot i gets that record's chunk-i
  // view instead.
  static void writeTextureGroupDescriptors(const TextureUploadContext& context, std::uint32_t group,
                                           const std::vector<ComPtr<ID3D12Resource>>& chunks,
                                           const texture_bc::GpuArray* bcRecord = nullptr);
  // The reflection bitmaps as 2-D textures at the texture service's slots (for when no service runs),
  // in place of the ones held.
  void uploadReflectionBitmaps(const TextureUploadContext& context, const std::vector<ReflectionBitmap>& bitmaps);

  // The arrays of group (0 albedo, 1 surface, 2 roughness): the first chunk and the group's chunks.
  void setGroup(std::uint32_t group, ComPtr<ID3D12Resource> first, std::vector<ComPtr<ID3D12Resource>> chunks);
  void setAlbedoLayers(std::uint32_t layers) { albedoLayers_ = layers; }
  // Drops every group's arrays, the albedo layer count and the streamer (a failed BC upload).
  void dropArrays();
  ID3D12Resource* firstChunk(std::uint32_t group) const { return groups_.at(group).first.Get(); }
  const std::vector<ComPtr<ID3D12Resource>>& chunks(std::uint32_t group) const { return groups_.at(group).chunks; }
  std::uint32_t albedoLayers() const { return albedoLayers_; }

  // An upload left out that many top levels; the drop kept is the largest.
  void noteLevelDrop(std::uint32_t drop);
  std::uint32_t levelDrop() const { return levelDrop_; }

  void setGgxEnergyTexture(ComPtr<ID3D12Resource> texture) { ggxEnergy_ = std::move(texture); }
  ID3D12Resource* ggxEnergyTexture() const { return ggxEnergy_.Get(); }

  // Releases the reflection bitmaps (the texture service serves them).
  void dropReflectionBitmaps();
  const std::vector<ComPtr<ID3D12Resource>>& reflectionBitmaps() const { return reflectionBitmaps_; }

  // The streamer of the scene's BC cache, or none.
  void setStreamer(std::shared_ptr<texture_streaming::Streamer> streamer) { streamer_ = std::move(streamer); }
  void dropStreamer() { streamer_.reset(); }
  texture_streaming::Streamer* streamer() const { return streamer_.get(); }

  // The texture service; it survives scene changes until dropped.
  void setService(std::shared_ptr<texsvc::Service> service) { service_ = std::move(service); }
  void dropService() { service_.reset(); }
  texsvc::Service* service() const { return service_.get(); }
  // The service was started (or prepared) for a new scene at now: no settled line yet.
  void serviceStarted(std::chrono::steady_clock::time_point now);
  bool serviceSettledLogged() const { return serviceSettledLogged_; }
  // The service has settled: marks the settled line written and returns the ms since its start.
  double serviceSettled(std::chrono::steady_clock::time_point now);

  // The frame's service steps, each doing nothing without a service. Before the trace: the settings
  // worked out from the inputs (the streamer's memory filled in here) and the update recorded on the
  // list; true when it raised any level.
  bool updateService(ID3D12GraphicsCommandList* list, TextureServiceInputs inputs);
  // After the kernels: the feedback readback.
  void recordServiceFeedback(ID3D12GraphicsCommandList* list);
  // After the blocking submit: the feedback read (which runs the scheduler), the wait of a
  // high-quality frame, and once a scene, when the service has nothing left to do, "TEXSVC SETTLED".
  void finishService(bool highQuality);

  // The most levels a recently requested layer gained in the last residency update, of the streamer or
  // the service, whichever is larger.
  std::uint32_t streamingLevel() const;

 private:
  struct Group {
    ComPtr<ID3D12Resource> first;
    std::vector<ComPtr<ID3D12Resource>> chunks;
  };
  std::array<Group, kGroups> groups_;
  std::uint32_t albedoLayers_ = 0;
  std::uint32_t levelDrop_ = 0;
  ComPtr<ID3D12Resource> ggxEnergy_;
  std::vector<ComPtr<ID3D12Resource>> reflectionBitmaps_;
  std::shared_ptr<texture_streaming::Streamer> streamer_;
  std::shared_ptr<texsvc::Service> service_;
  std::chrono::steady_clock::time_point serviceStart_{};
  bool serviceSettledLogged_ = false;
};
