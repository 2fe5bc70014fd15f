// Placeholder bodies of the kernels the renderer loads, so that the program runs while the real ones
// are written: the image kernels paint the plain grey of the renderer's first image into their output,
// the others write nothing. Every image kernel works in groups of 8 x 8 pixels. (The trace kernel
// "ray" is real: ray_kernel.cpp.)

#include <array>
#include <cstdint>

#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "platform/half_float.h"

namespace kernels {

namespace {

constexpr std::uint32_t kTile = 8;
constexpr std::uint8_t kGreyByte = 0x80;
constexpr float kGrey = kGreyByte / 255.0f;

using Float4 = std::array<float, 4>;

// The grey over the group's pixels of the 2-D texture at the register, in the texture's format.
void paintTexture(const DispatchContext& ctx, GroupId g, Reg target) {
  if (!ctx.bound(target)) return;
  const Texture2D tex = ctx.texture(target);
  if (!tex.usable()) return;
  const std::uint16_t half = platform::floatToHalf(kGrey), halfOne = platform::floatToHalf(1.0f);
  for (std::uint32_t y = g.y * kTile; y < (g.y + 1) * kTile && y < tex.height(); ++y) {
    for (std::uint32_t x = g.x * kTile; x < (g.x + 1) * kTile && x < tex.width(); ++x) {
      switch (tex.format()) {
        case DXGI_FORMAT_R8G8B8A8_UNORM:
        case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        case DXGI_FORMAT_R8G8B8A8_TYPELESS:
        case DXGI_FORMAT_B8G8R8A8_UNORM:
          tex.store(x, y, std::array<std::uint8_t, 4>{kGreyByte, kGreyByte, kGreyByte, 0xff});
          break;
        case DXGI_FORMAT_R32G32B32A32_FLOAT:
          tex.store(x, y, Float4{kGrey, kGrey, kGrey, 1.0f});
          break;
        case DXGI_FORMAT_R16G16B16A16_FLOAT:
          tex.store(x, y, std::array<std::uint16_t, 4>{half, half, half, halfOne});
          break;
        default:
          return;  // a format the placeholder does not paint
      }
    }
  }
}

// Image kernels whose output is the texture at u0.
void imagePlaceholder(const DispatchContext& ctx, GroupId g) { paintTexture(ctx, g, u(0)); }

// Kernels without an image output of their own.
void emptyPlaceholder(const DispatchContext&, GroupId) {}

}  // namespace

void addPlaceholderKernels(std::vector<KernelInfo>& kernels) {
  constexpr std::array<std::uint32_t, 3> tile{kTile, kTile, 1};
  kernels.push_back({"ray-filter", imagePlaceholder, tile, kOctForms});
  kernels.push_back({"ray-tonemap", imagePlaceholder, tile, kOctForms});
  kernels.push_back({"post-bloom-down", emptyPlaceholder, tile, kBaseOnly});
  kernels.push_back({"post-bloom-up", emptyPlaceholder, tile, kBaseOnly});
  kernels.push_back({"post-glare", emptyPlaceholder, tile, kBaseOnly});
  kernels.push_back({"post-composite", imagePlaceholder, tile, kBaseOnly});
  kernels.push_back({"exposure-meter", emptyPlaceholder, {1, 1, 1}, kBaseOnly});
  for (const char* fft : {"post-glare-gather", "post-glare-fft", "post-glare-multiply", "post-glare-kernel",
                          "post-glare-coverage"}) {
    kernels.push_back({fft, emptyPlaceholder, tile, kBaseOnly});
  }
}

}  // namespace kernels
