#pragma once

// The process-wide choice of the viewport denoiser, the GPU safe mode and the release of the
// denoiser runtimes at exit.

#include <cstdint>
#include <string_view>

// mode: 0 automatic, 1 DLSS, 2 the program's own denoiser (forced in GPU safe mode); dlssQuality:
// 0 DLAA, 1 Quality, 2 Balanced, 3 Performance, 4 Ultra Performance.
struct ViewportDenoiserChoice {
  std::uint32_t mode = 2;
  std::uint32_t dlssQuality = 3;
};

// The process-wide pair, read from K3_VIEWPORT_DENOISER on first use. Written only on the UI thread.
ViewportDenoiserChoice& viewportDenoiserChoice();
// The initial pair from K3_VIEWPORT_DENOISER ("auto", "dlss" or "dlss:<quality>"); (2, 3) otherwise.
ViewportDenoiserChoice readViewportDenoiserChoice();
// Stores mode clamped to 0..2 (2 in GPU safe mode) and dlssQuality clamped to 0..4; returns the
// stored quality.
std::int32_t setDenoiserModes(std::int32_t mode, std::int32_t dlssQuality);

// The first call switches the GPU safe mode on and logs it; later calls do nothing. reason may be null.
void enterGpuSafeMode(const char* reason);
bool gpuSafeMode();

// An NVIDIA adapter (vendor 0x10DE) whose upper-cased name contains "RTX".
bool isNvidiaRtx(std::uint32_t vendorId, std::string_view adapterName);

// Shuts the NGX runtime down when no renderer holds it.
void releaseNgxIfUnused();
