// The five kernels of the FFT glare (see glare_fft.h for the glare buffer's planes). Each FFT pass
// transforms one row or one column per group; the others work in 8 x 8 tiles.
//
//   "post-glare-gather"    constant 0: the frame's light above the glare threshold, averaged over each
//                          grid cell and divided by the cell's coverage; 1: an all-ones grid.
//   "post-glare-fft"       constant 0/1 forward rows/columns, 2/3 inverse rows/columns of the image
//                          plane; 4/5 forward rows/columns of the kernel plane.
//   "post-glare-multiply"  the image spectrum times the kernel spectrum, per channel, scaled so the
//                          kernel sums to 1 and the inverse transform needs no scaling.
//   "post-glare-kernel"    the kernel image from the point-spread function and the glare settings.
//   "post-glare-coverage"  the coverage from the convolution of the all-ones grid.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <span>

#include "platform/lighting_settings_record.h"
#include "kernels/glare_fft.h"
#include "kernels/kernel_registry.h"
#include "platform/half_float.h"

namespace kernels {

namespace {

constexpr std::uint32_t kTile = kImageTile;
constexpr Reg kGlareBufferReg = u(20);
constexpr Reg kPostDataReg = t(27);
constexpr std::uint32_t kPostBlockElements = sizeof(PostParameters) / 16;

// The point-spread function record: its header, then the pyramid levels 1024^2 .. 32^2.
constexpr std::uint32_t kPsfSide = 1024;
constexpr std::uint32_t kPsfLevels = 6;
constexpr std::uint32_t kPsfWavelengths = 16;
constexpr std::uint32_t kPsfHeader = 84;
constexpr std::uint64_t psfFloats() {
  std::uint64_t n = kPsfHeader;
  for (std::uint32_t l = 0; l < kPsfLevels; ++l) n += std::uint64_t{kPsfSide >> l} * (kPsfSide >> l);
  return n;
}
// Share of the kernel's energy the halo ring gets at glareHalo 1, and the ring's radius and width
// as fractions of the kernel radius.
constexpr float kHaloShare = 0.1f;
constexpr float kHaloRadius = 0.3f;
constexpr float kHaloWidth = 0.03f;

// --- Complex arithmetic on float pairs (no library NaN handling in the inner loops) ----------------

struct Cx {
  float re = 0.0f, im = 0.0f;
};
inline Cx operator+(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx operator-(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx operator*(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cx operator*(Cx a, float s) { return {a.re * s, a.im * s}; }
inline Cx conj(Cx a) { return {a.re, -a.im}; }
inline Cx first(const Float4& v) { return {v[0], v[1]}; }
inline Cx second(const Float4& v) { return {v[2], v[3]}; }
inline Float4 pack(Cx a, Cx b) { return {a.re, a.im, b.re, b.im}; }

// cos and sin of 2 pi k / kMaxFftSide for k < kMaxFftSide / 2.
struct Twiddles {
  std::array<float, kMaxFftSide / 2> cosines{}, sines{};
};
const Twiddles& twiddles() {
  static const Twiddles table = [] {
    Twiddles t;
    for (std::uint32_t k = 0; k < kMaxFftSide / 2; ++k) {
      const double angle = 2.0 * std::numbers::pi * k / kMaxFftSide;
      t.cosines[k] = static_cast<float>(std::cos(angle));
      t.sines[k] = static_cast<float>(std::sin(angle));
    }
    return t;
  }();
  return table;
}

// The parts of a dispatch every glare pass reads.
struct GlarePass {
  PostParameters post;
  Buffer<Float4> postData;
  Buffer<Float4> glare;
  FftGlareGrid grid;
};

bool glarePass(const DispatchContext& ctx, GlarePass& pass) {
  if (!ctx.bound(kPostDataReg) || !ctx.bound(kGlareBufferReg)) return false;
  pass.postData = ctx.buffer<Float4>(kPostDataReg);
  if (pass.postData.size() < kPostBlockElements) return false;
  const std::span<Float4> block = pass.postData.span(0, kPostBlockElements);
  std::memcpy(static_cast<void*>(&pass.post), block.data(), sizeof(PostParameters));
  if (!fftGlareGrid(pass.post, pass.grid)) return false;
  pass.glare = ctx.buffer<Float4>(kGlareBufferReg);
  return pass.glare.usable() && pass.glare.size() >= pass.grid.elements();
}

float finiteOr(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// --- Gather ---------------------------------------------------------------------------------------

void glareGather(const DispatchContext& ctx, GroupId g) {
  GlarePass pass;
  if (!glarePass(ctx, pass)) return;
  const FftGlareGrid& grid = pass.grid;
  const bool ones = ctx.rootConstant(b(2)) == 1;
  const std::span<Float4> plane = pass.glare.span(grid.imagePlane(), std::uint64_t{grid.fftWidth} * grid.fftHeight);
  if (plane.empty()) return;
  Texture2D hdr;
  float exposure = 1.0f, threshold = 0.0f;
  if (!ones) {
    if (!ctx.bound(u(18))) return;
    hdr = ctx.texture(u(18));
    if (!hdr.usable()) return;
    exposure = toneMapParameters(lightingConstants(ctx)).exposureScale;
    threshold = std::max(0.0f, finiteOr(lightingConstants(ctx).setting(offsetof(LightingSettings, glareThreshold)), 0.0f));
  }
  const std::span<Float4> coverage = ones ? std::span<Float4>{} : pass.glare.span(0, grid.imagePlane());
  const std::uint32_t ds = grid.downsample;
  const float cellArea = static_cast<float>(ds) * static_cast<float>(ds);
  forTile(g, kTile, grid.fftWidth, grid.fftHeight, [&](std::uint32_t x, std::uint32_t y) {
    Float4 v{};
    if (x < grid.gridWidth && y < grid.gridHeight) {
      if (ones) {
        v = {1.0f, 1.0f, 1.0f, 0.0f};
      } else {
        Rgb sum{};
        const std::uint32_t x1 = std::min(hdr.width(), (x + 1) * ds), y1 = std::min(hdr.height(), (y + 1) * ds);
        for (std::uint32_t sy = y * ds; sy < y1; ++sy) {
          for (std::uint32_t sx = x * ds; sx < x1; ++sx) {
            // Most pixels are below the threshold: decide on the luminance before anything else.
            const auto h = hdr.load<std::array<std::uint16_t, 4>>(sx, sy);
            const Rgb c{platform::halfToFloat(h[0]), platform::halfToFloat(h[1]), platform::halfToFloat(h[2])};
            const float l = luminance(c) * exposure;
            if (!(l > threshold) || !std::isfinite(l)) continue;
            const float keep = (l - threshold) / l;
            for (int k = 0; k < 3; ++k) sum[k] += std::max(0.0f, c[k]) * keep;
          }
        }
        const Float4 cover = coverage.empty() ? Float4{1, 1, 1, 1} : coverage[std::uint64_t{y} * grid.gridWidth + x];
        for (int c = 0; c < 3; ++c) {
          const float share = std::isfinite(cover[c]) ? std::clamp(cover[c], 1e-3f, 1.0f) : 1.0f;
          v[c] = sum[c] / (cellArea * share);
        }
      }
    }
    plane[std::uint64_t{y} * grid.fftWidth + x] = v;
  });
}

// --- Transforms -----------------------------------------------------------------------------------

void glareFft(const DispatchContext& ctx, GroupId g) {
  GlarePass pass;
  if (!glarePass(ctx, pass)) return;
  const FftGlareGrid& grid = pass.grid;
  const std::uint32_t pass_ = ctx.rootConstant(b(2));
  if (pass_ > 5) return;
  const bool inverse = pass_ == 2 || pass_ == 3, columns = (pass_ & 1) != 0;
  const std::uint64_t planeSize = std::uint64_t{grid.fftWidth} * grid.fftHeight;
  const std::span<Float4> plane = pass.glare.span(pass_ >= 4 ? grid.kernelPlane() : grid.imagePlane(), planeSize);
  if (plane.empty()) return;
  if (!columns) {
    if (g.x < grid.fftHeight) fftPair(plane.data() + std::uint64_t{g.x} * grid.fftWidth, grid.fftWidth, inverse);
    return;
  }
  if (g.x >= grid.fftWidth) return;
  std::array<Float4, kMaxFftSide> line;
  for (std::uint32_t y = 0; y < grid.fftHeight; ++y) line[y] = plane[std::uint64_t{y} * grid.fftWidth + g.x];
  fftPair(line.data(), grid.fftHeight, inverse);
  for (std::uint32_t y = 0; y < grid.fftHeight; ++y) plane[std::uint64_t{y} * grid.fftWidth + g.x] = line[y];
}

// --- Multiply -------------------------------------------------------------------------------------

// Both planes hold spectra of two real images packed as one complex image (a + i b). Element k and
// its mirror m = -k are split into the spectra of a and b with A(k) = (Z(k) + conj Z(m)) / 2 and
// B(k) = (Z(k) - conj Z(m)) / 2i, multiplied channel by channel and packed again; the pass that owns
// the lower index of the pair writes both, so no element is read after another group wrote it.
void glareMultiply(const DispatchContext& ctx, GroupId g) {
  GlarePass pass;
  if (!glarePass(ctx, pass)) return;
  const FftGlareGrid& grid = pass.grid;
  const std::uint32_t w = grid.fftWidth, h = grid.fftHeight;
  const std::uint64_t planeSize = std::uint64_t{w} * h;
  const std::span<Float4> image = pass.glare.span(grid.imagePlane(), planeSize);
  const std::span<Float4> kernel = pass.glare.span(grid.kernelPlane(), planeSize);
  if (image.empty() || kernel.empty()) return;
  // The kernel's sums per channel are its spectrum at zero frequency.
  const Float4 dc = kernel[0];
  const auto scale = [&](float sum) {
    return std::isfinite(sum) && sum > 0.0f ? 1.0f / (sum * static_cast<float>(planeSize)) : 0.0f;
  };
  const float sr = scale(dc[0]), sg = scale(dc[1]), sb = scale(dc[2]);
  const Cx half{0.5f, 0.0f}, minusHalfI{0.0f, -0.5f};
  forTile(g, kTile, w, h, [&](std::uint32_t x, std::uint32_t y) {
    const std::uint64_t k = std::uint64_t{y} * w + x;
    const std::uint64_t m = std::uint64_t{(h - y) & (h - 1)} * w + ((w - x) & (w - 1));
    if (m < k) return;
    const Float4 zk = image[k], zm = image[m], kk = kernel[k], km = kernel[m];
    const Cx red = (first(zk) + conj(first(zm))) * half;
    const Cx green = (first(zk) - conj(first(zm))) * minusHalfI;
    const Cx kRed = (first(kk) + conj(first(km))) * half;
    const Cx kGreen = (first(kk) - conj(first(km))) * minusHalfI;
    const Cx outRed = red * kRed * sr, outGreen = green * kGreen * sg;
    const Cx i{0.0f, 1.0f};
    image[k] = pack(outRed + i * outGreen, second(zk) * second(kk) * sb);
    if (m != k) image[m] = pack(conj(outRed) + i * conj(outGreen), second(zm) * second(km) * sb);
  });
}

// --- Kernel image ---------------------------------------------------------------------------------

// The point-spread function record in the post data, read in place.
struct PsfRecord {
  const float* values = nullptr;
  std::array<std::uint64_t, kPsfLevels> levelStart{};
  std::array<float, kPsfWavelengths> stretch{};  // 550 / wavelength
  std::array<Rgb, kPsfWavelengths> weights{};

  float texel(std::uint32_t level, std::int64_t x, std::int64_t y) const {
    const std::int64_t side = kPsfSide >> level;
    if (x < 0 || y < 0 || x >= side || y >= side) return 0.0f;
    return values[levelStart[level] + static_cast<std::uint64_t>(y * side + x)];
  }
  // Bilinear in one level at an offset (in level-0 texels) from the zero frequency, whose texel
  // centre is at 512.5 in level-0 coordinates.
  float level(std::uint32_t l, float u, float v) const {
    const float inverse = 1.0f / static_cast<float>(1u << l);
    const float sx = (512.5f + u) * inverse - 0.5f, sy = (512.5f + v) * inverse - 0.5f;
    const float x0 = std::floor(sx), y0 = std::floor(sy);
    const float tx = sx - x0, ty = sy - y0;
    const auto ix = static_cast<std::int64_t>(x0), iy = static_cast<std::int64_t>(y0);
    const float top = texel(l, ix, iy) * (1 - tx) + texel(l, ix + 1, iy) * tx;
    const float bottom = texel(l, ix, iy + 1) * (1 - tx) + texel(l, ix + 1, iy + 1) * tx;
    return top * (1 - ty) + bottom * ty;
  }
  // Density per level-0 texel at a fractional pyramid level (blending the two nearest levels).
  float sample(float lod, float u, float v) const {
    lod = std::clamp(lod, 0.0f, static_cast<float>(kPsfLevels - 1));
    const auto l0 = static_cast<std::uint32_t>(lod);
    const float t = lod - static_cast<float>(l0);
    const float a = level(l0, u, v);
    if (t <= 0.0f || l0 + 1 >= kPsfLevels) return a;
    return a * (1 - t) + level(l0 + 1, u, v) * t;
  }
};

bool psfRecord(const GlarePass& pass, PsfRecord& psf) {
  const float offset = pass.post.glarePsfOffset;
  if (!(offset >= static_cast<float>(kPostBlockElements)) || offset != std::floor(offset)) return false;
  const auto first = static_cast<std::uint64_t>(offset);
  const std::uint64_t elements = (psfFloats() + 3) / 4;
  if (first > pass.postData.size() || pass.postData.size() - first < elements) return false;
  const std::span<Float4> record = pass.postData.span(first, elements);
  if (record.empty()) return false;
  psf.values = record.data()->data();
  if (psf.values[0] != static_cast<float>(kPsfSide) || psf.values[1] != static_cast<float>(kPsfLevels) ||
      psf.values[2] != static_cast<float>(kPsfWavelengths))
    return false;
  std::uint64_t start = kPsfHeader;
  for (std::uint32_t l = 0; l < kPsfLevels; ++l) {
    psf.levelStart[l] = start;
    start += std::uint64_t{kPsfSide >> l} * (kPsfSide >> l);
  }
  for (std::uint32_t i = 0; i < kPsfWavelengths; ++i) {
    psf.stretch[i] = finiteOr(psf.values[4 + 4 * i], 1.0f);
    for (int c = 0; c < 3; ++c) psf.weights[i][c] = std::max(0.0f, finiteOr(psf.values[5 + 4 * i + c], 0.0f));
  }
  return true;
}

// The glare settings the kernel image is made from, each clamped as the parameter block clamps it.
struct KernelShape {
  float scale = 1.0f;  // level-0 texels of the point-spread function per grid pixel
  float cosine = 1.0f, sine = 0.0f;
  float dispersion = 0.0f;
  float rayWidth = 1.0f, rayLength = 1.0f;
  float halo = 0.0f, glow = 0.0f, glowSigma = 1.0f;
  float radius = 0.0f;
};

KernelShape kernelShape(const PostParameters& post, const FftGlareGrid& grid) {
  KernelShape s;
  s.scale = std::clamp(finiteOr(post.glareKernelScale, 1.0f), 1.0f / 64.0f, 64.0f);
  const float c = finiteOr(post.glareAngleCos, 1.0f), n = finiteOr(post.glareAngleSin, 0.0f);
  const float length = std::hypot(c, n);
  if (length > 0.0f) {
    s.cosine = c / length;
    s.sine = n / length;
  }
  s.dispersion = std::clamp(finiteOr(post.glareDispersion, 0.0f), 0.0f, 1.0f);
  s.rayWidth = std::clamp(finiteOr(post.glareRayWidth, 1.0f), 0.25f, 1.5f);
  s.rayLength = std::clamp(finiteOr(post.glareRayLength, 1.0f), 0.1f, 1.0f);
  s.halo = kHaloShare * std::clamp(finiteOr(post.glareHalo, 0.0f), 0.0f, 1.0f);
  s.glow = std::clamp(finiteOr(post.glareSourceGlow, 0.0f), 0.0f, 1.0f);
  s.radius = std::max(1.0f, grid.radius);
  // The glow's width follows the grid, so it looks the same at every output size.
  s.glowSigma = std::max(0.5f, std::clamp(finiteOr(post.glareSourceRadius, 1.0f), 0.5f, 3.0f) * s.radius / 48.0f);
  return s;
}

// The kernel at a grid offset (before its normalisation to sum 1): the point-spread function of
// every wavelength, stretched by the wavelength as much as the dispersion says, rotated, read from
// the pyramid level that matches its texel footprint (wider with the ray width) and faded out at
// the ray length; a halo ring and the source glow.
Rgb kernelAt(const PsfRecord& psf, const KernelShape& s, float dx, float dy) {
  const float rho = std::hypot(dx, dy);
  if (rho > s.radius) return {};
  const float qx = s.cosine * dx + s.sine * dy, qy = -s.sine * dx + s.cosine * dy;
  const float fade = [&] {
    const float t = rho / (s.rayLength * s.radius);
    return t < 1.0f ? (1.0f - t * t) * (1.0f - t * t) : 0.0f;
  }();
  Rgb out{};
  const auto ring = [&](float stretch) {
    const float r0 = kHaloRadius * s.radius * stretch, width = std::max(0.75f, kHaloWidth * s.radius);
    const float d = (rho - r0) / width;
    return std::exp(-0.5f * d * d) / (2.0f * std::numbers::pi_v<float> * r0 * width * std::sqrt(2.0f * std::numbers::pi_v<float>));
  };
  const auto light = [&](float stretch) {
    const float texels = s.scale * stretch;
    float v = 0.0f;
    if (fade > 0.0f) v = fade * psf.sample(std::log2(texels * s.rayWidth), qx * texels, qy * texels) * texels * texels;
    if (s.halo > 0.0f) v += s.halo * ring(1.0f / stretch);
    return v;
  };
  if (s.dispersion <= 0.0f) {
    const float v = light(1.0f);
    Rgb sums{};
    for (const Rgb& w : psf.weights) sums = add(sums, w);
    out = scaled(sums, v);
  } else {
    for (std::uint32_t i = 0; i < kPsfWavelengths; ++i) {
      // The pattern of a longer wavelength is wider: its texels are read closer together.
      const float v = light(1.0f + s.dispersion * (psf.stretch[i] - 1.0f));
      out = add(out, psf.weights[i], v);
    }
  }
  if (s.glow > 0.0f) {
    const float d = rho / s.glowSigma;
    const float glow = s.glow * std::exp(-0.5f * d * d) / (2.0f * std::numbers::pi_v<float> * s.glowSigma * s.glowSigma);
    out = add(out, {glow, glow, glow});
  }
  return out;
}

void glareKernel(const DispatchContext& ctx, GroupId g) {
  GlarePass pass;
  if (!glarePass(ctx, pass)) return;
  PsfRecord psf;
  if (!psfRecord(pass, psf)) return;
  const FftGlareGrid& grid = pass.grid;
  const std::uint32_t w = grid.fftWidth, h = grid.fftHeight;
  const std::span<Float4> plane = pass.glare.span(grid.kernelPlane(), std::uint64_t{w} * h);
  if (plane.empty()) return;
  const KernelShape shape = kernelShape(pass.post, grid);
  // Offsets up to the radius, and fewer than half the transform size so that none wraps onto another.
  const auto reach = static_cast<std::int64_t>(std::ceil(grid.radius));
  const std::int64_t reachX = std::min<std::int64_t>(reach, std::int64_t{w} / 2 - 1);
  const std::int64_t reachY = std::min<std::int64_t>(reach, std::int64_t{h} / 2 - 1);
  // Made point-symmetric, as the diffraction of a real aperture is: the element of the lower index
  // of each pair (offset, -offset) writes both.
  forTile(g, kTile, w, h, [&](std::uint32_t x, std::uint32_t y) {
    const std::uint64_t k = std::uint64_t{y} * w + x;
    const std::uint64_t m = std::uint64_t{(h - y) & (h - 1)} * w + ((w - x) & (w - 1));
    if (m < k) return;
    const std::int64_t dx = x < w / 2 ? std::int64_t{x} : std::int64_t{x} - w;
    const std::int64_t dy = y < h / 2 ? std::int64_t{y} : std::int64_t{y} - h;
    Float4 v{};
    if (std::abs(dx) <= reachX && std::abs(dy) <= reachY) {
      const auto fx = static_cast<float>(dx), fy = static_cast<float>(dy);
      const Rgb sum = scaled(add(kernelAt(psf, shape, fx, fy), kernelAt(psf, shape, -fx, -fy)), 0.5f);
      v = {sum[0], sum[1], sum[2], 0.0f};
    }
    plane[k] = v;
    plane[m] = v;
  });
}

// --- Coverage -------------------------------------------------------------------------------------

void glareCoverage(const DispatchContext& ctx, GroupId g) {
  GlarePass pass;
  if (!glarePass(ctx, pass)) return;
  const FftGlareGrid& grid = pass.grid;
  const std::span<Float4> coverage = pass.glare.span(0, grid.imagePlane());
  const BufferImage convolved = fftGlareImage(pass.glare, grid);
  if (coverage.empty() || !convolved.valid()) return;
  forTile(g, kTile, grid.gridWidth, grid.gridHeight, [&](std::uint32_t x, std::uint32_t y) {
    const Float4 c = pass.glare.load(convolved.index(x, y));
    Float4 share{1, 1, 1, 1};
    for (int k = 0; k < 3; ++k) share[k] = std::isfinite(c[k]) ? std::clamp(c[k], 1e-3f, 1.0f) : 1.0f;
    coverage[std::uint64_t{y} * grid.gridWidth + x] = share;
  });
}

}  // namespace

bool fftGlareGrid(const PostParameters& post, FftGlareGrid& grid) {
  const auto whole = [](float v, float low, float high, std::uint32_t& out) {
    if (!(v >= low && v <= high) || v != std::floor(v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  };
  std::uint32_t log2Width = 0, log2Height = 0;
  if (!whole(post.log2FftWidth, 1, 11, log2Width) || !whole(post.log2FftHeight, 1, 11, log2Height) ||
      !whole(post.gridWidth, 1, kMaxFftSide, grid.gridWidth) || !whole(post.gridHeight, 1, kMaxFftSide, grid.gridHeight) ||
      !whole(post.fftDownsample, 1, 65536, grid.downsample) || !(post.fftRadius >= 0.0f && post.fftRadius <= kMaxFftSide))
    return false;
  grid.fftWidth = 1u << log2Width;
  grid.fftHeight = 1u << log2Height;
  grid.radius = post.fftRadius;
  return grid.gridWidth <= grid.fftWidth && grid.gridHeight <= grid.fftHeight;
}

BufferImage fftGlareImage(const Buffer<Float4>& glareBuffer, const FftGlareGrid& grid) {
  BufferImage image{glareBuffer, grid.imagePlane(), grid.gridWidth, grid.gridHeight, grid.fftWidth};
  if (glareBuffer.size() < grid.elements()) image.width = 0;
  return image;
}

void fftPair(Float4* v, std::uint32_t n, bool inverse) {
  if (n < 2 || n > kMaxFftSide || (n & (n - 1)) != 0) return;
  for (std::uint32_t i = 1, j = 0; i < n; ++i) {
    std::uint32_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(v[i], v[j]);
  }
  const Twiddles& t = twiddles();
  const float sign = inverse ? 1.0f : -1.0f;
  for (std::uint32_t e = 1; e < n; e <<= 1) {
    const std::uint32_t step = kMaxFftSide / (2 * e);
    for (std::uint32_t j = 0; j < e; ++j) {
      const float wr = t.cosines[j * step], wi = sign * t.sines[j * step];
      for (std::uint32_t k = j; k < n; k += 2 * e) {
        Float4& a = v[k];
        Float4& b = v[k + e];
        const float r0 = wr * b[0] - wi * b[1], i0 = wr * b[1] + wi * b[0];
        const float r1 = wr * b[2] - wi * b[3], i1 = wr * b[3] + wi * b[2];
        b = {a[0] - r0, a[1] - i0, a[2] - r1, a[3] - i1};
        a = {a[0] + r0, a[1] + i0, a[2] + r1, a[3] + i1};
      }
    }
  }
}

void addGlareFftKernels(std::vector<KernelInfo>& kernels) {
  constexpr std::array<std::uint32_t, 3> tile{kTile, kTile, 1};
  kernels.push_back({"post-glare-gather", glareGather, tile, kBaseOnly});
  kernels.push_back({"post-glare-fft", glareFft, tile, kBaseOnly});
  kernels.push_back({"post-glare-multiply", glareMultiply, tile, kBaseOnly});
  kernels.push_back({"post-glare-kernel", glareKernel, tile, kBaseOnly});
  kernels.push_back({"post-glare-coverage", glareCoverage, tile, kBaseOnly});
}

}  // namespace kernels
