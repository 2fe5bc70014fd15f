// Placeholder bodies of the kernels the renderer loads, so that the program runs while the real ones
// are written: the trace writes the plain grey of the renderer's first image into its accumulation,
// the others write nothing. Every kernel here works in groups of 8 x 8 pixels.

#include <array>
#include <cstdint>

#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"

namespace kernels {

namespace {

constexpr std::uint32_t kTile = 8;
constexpr std::uint8_t kGreyByte = 0x80;
constexpr float kGrey = kGreyByte / 255.0f;

using Float4 = std::array<float, 4>;

// The head of the frame constants: the trace size at bytes 44 and 60.
struct FrameHead {
  std::array<std::uint32_t, 16> words;
};

// The trace: grey into the first accumulation buffer (one float4 per trace pixel).
void rayPlaceholder(const DispatchContext& ctx, GroupId g) {
  if (!ctx.bound(b(0)) || !ctx.bound(u(1))) return;
  const FrameHead head = ctx.constants<FrameHead>(b(0));
  const std::uint32_t width = head.words[11], height = head.words[15];
  const Buffer<Float4> accumulation = ctx.buffer<Float4>(u(1));
  for (std::uint32_t y = g.y * kTile; y < (g.y + 1) * kTile && y < height; ++y) {
    for (std::uint32_t x = g.x * kTile; x < (g.x + 1) * kTile && x < width; ++x) {
      accumulation.store(std::uint64_t{y} * width + x, Float4{kGrey, kGrey, kGrey, 1.0f});
    }
  }
}

// Kernels without an image output of their own.
void emptyPlaceholder(const DispatchContext&, GroupId) {}

}  // namespace

void addPlaceholderKernels(std::vector<KernelInfo>& kernels) {
  constexpr std::array<std::uint32_t, 3> tile{kTile, kTile, 1};
  kernels.push_back({"ray", rayPlaceholder, tile, kShadowForms | kOctForms});
  for (const char* fft : {"post-glare-gather", "post-glare-fft", "post-glare-multiply", "post-glare-kernel",
                          "post-glare-coverage"}) {
    kernels.push_back({fft, emptyPlaceholder, tile, kBaseOnly});
  }
}

}  // namespace kernels
