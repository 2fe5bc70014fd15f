// Placeholder bodies of the kernels the renderer loads whose real bodies are not written yet: the
// kernels of the FFT glare, which write nothing (the composite then adds no glare). The trace kernel
// "ray" is real (ray_kernel.cpp), and so are the image kernels (image_kernels.cpp).

#include <array>
#include <cstdint>

#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"

namespace kernels {

namespace {

constexpr std::uint32_t kTile = 8;

void emptyPlaceholder(const DispatchContext&, GroupId) {}

}  // namespace

void addPlaceholderKernels(std::vector<KernelInfo>& kernels) {
  constexpr std::array<std::uint32_t, 3> tile{kTile, kTile, 1};
  for (const char* fft : {"post-glare-gather", "post-glare-fft", "post-glare-multiply", "post-glare-kernel",
                          "post-glare-coverage"}) {
    kernels.push_back({fft, emptyPlaceholder, tile, kBaseOnly});
  }
}

}  // namespace kernels
