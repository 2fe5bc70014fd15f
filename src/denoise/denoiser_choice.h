#pragma once

// The choice of the viewport denoiser, the process-wide GPU safe mode and the release of the
// denoiser runtimes at exit.

#include <cstdint>
#include <string_view>

// mode: 0 automatic, 1 DLSS, 2 the program's own denoiser (forced in GPU safe mode); dlssQuality:
// 0 DLAA, 1 Quality, 2 Balanced, 3 Performance, 4 Ultra Performance. The caller of the renderer keeps
// its choice in its frame request (renderer/frame_request.h) and hands it over with the request.
struct ViewportDenoiserChoice {
  std::uint32_t mode = 2;
  std::uint32_t dlssQuality = 3;

  friend bool operator==(const ViewportDenoiserChoice&, const ViewportDenoiserChoice&) = default;
};

// A pair from K3_VIEWPORT_DENOISER ("auto", "dlss" or "dlss:<quality>"); (2, 3) otherwise.
ViewportDenoiserChoice readViewportDenoiserChoice();
// Stores mode clamped to 0..2 (2 in GPU safe mode) and dlssQuality clamped to 0..4 into choice;
// returns the stored quality.
std::int32_t setDenoiserModes(ViewportDenoiserChoice& choice, std::int32_t mode, std::int32_t dlssQuality);
// The program's own denoiser carries the frames: mode 2, or the GPU safe mode (which holds every
// choice at 2 from the moment it is switched on).
bool ownDenoiserChosen(const ViewportDenoiserChoice& choice);

// The first call switches the GPU safe mode on and logs it; later calls do nothing. reason may be null.
// From then on every choice reads as the program's own denoiser (ownDenoiserChosen).
void enterGpuSafeMode(const char* reason);
bool gpuSafeMode();

// An NVIDIA adapter (vendor 0x10DE) whose upper-cased name contains "RTX".
bool isNvidiaRtx(std::uint32_t vendorId, std::string_view adapterName);

// Shuts the NGX runtime down when no renderer holds it.
void releaseNgxIfUnused();
