#pragma once

// The real-time denoiser of moving views: one instance of the RELAX diffuse-and-specular denoiser with
// the textures it reads, writes and keeps between frames, one root signature and pipeline per pass, a
// descriptor heap and a constant buffer; it records the denoiser's passes of a frame into a command
// list. Program textures (full size, "NRD texture"):
//   0 motion (RGBA16F), 1 normal and roughness (R10G10B10A2), 2 view z (R32F), 3 and 4 diffuse and
//   specular radiance with hit distance (RGBA16F, the denoiser's inputs), 5 and 6 the denoised
//   diffuse and specular (RGBA16F), 7 and 8 the program's own (RGBA16F, written by the trace, read by
//   the compose kernel).

#include <cstdint>
#include <memory>

#include "platform/d3d12/d3d12.h"

class NrdDenoiser;
// The owning deleter: destroys the denoiser and everything it holds.
void deleteNrdDenoiser(NrdDenoiser* denoiser);
using NrdDenoiserPtr = std::unique_ptr<NrdDenoiser, decltype(&deleteNrdDenoiser)>;

class NrdDenoiser {
 public:
  static constexpr std::uint32_t kProgramTextures = 9;

  // Builds everything for width x height (1..65535) with a fixed frame duration in seconds (0..1000,
  // 0: none), or throws; a failure leaves nothing behind.
  static NrdDenoiserPtr create(ID3D12Device* device, std::uint32_t width, std::uint32_t height, float fixedFrameDuration);
  ~NrdDenoiser();
  NrdDenoiser(const NrdDenoiser&) = delete;
  NrdDenoiser& operator=(const NrdDenoiser&) = delete;

  // Records every pass of one frame over the rectangle (0 in either side: the full size); reset drops
  // the history.
  void dispatch(ID3D12GraphicsCommandList* list, const float worldToView[16], const float viewToClip[16],
                const float cameraJitter[2], bool reset, std::uint32_t rectWidth, std::uint32_t rectHeight);
  // Moves textures 0 to 4, 7 and 8 into the unordered-access state (before the trace writes them).
  void transitionInputs(ID3D12GraphicsCommandList* list);
  // Four read views (textures 5, 6, 7, 8; with bypass 3, 4, 7, 8) from firstRead on, seven write views
  // (textures 0, 1, 2, 3, 4, 7, 8) from firstWrite on.
  void bindToRendererHeap(D3D12_CPU_DESCRIPTOR_HANDLE firstRead, D3D12_CPU_DESCRIPTOR_HANDLE firstWrite, bool bypass);
  // Recreates released pools (and asks for a history reset): the milliseconds spent, else 0.
  double ensureTexturePools();
  void releaseTexturePools();
  bool texturePoolsReleased() const;
  void requestHistoryReset();
  // The device's allocation sizes of the program textures and of the pool textures present.
  std::uint64_t memoryBytes() const;

  std::uint32_t width() const;
  std::uint32_t height() const;
  // Program texture 0..8, and the state the denoiser last put it in.
  ID3D12Resource* texture(std::uint32_t index) const;
  D3D12_RESOURCE_STATES textureState(std::uint32_t index) const;

 private:
  struct Impl;
  explicit NrdDenoiser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
