// The three energy passes after the reconstruction denoiser: "rr-energy-cells", "rr-energy-tiles" and
// "rr-energy-apply" (what they store: rr_energy.h).

#include "kernels/rr_energy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "platform/half_float.h"

namespace kernels {

namespace {

using Half4 = std::array<std::uint16_t, 4>;
using Record = std::array<float, 4>;

// Both the group size registered for the apply pass and the step from a group id to its first
// pixel. The two have to agree, or groups would overlap or leave gaps.
constexpr std::uint32_t kApplyTile = 8;
constexpr float kLargestHalf = 65504.0f;

// All three passes take the grid size through these clamps, so they agree on it. At least 1 keeps
// the divisions by the tile count defined; the upper limit keeps a column from running into the
// next row's records.
std::uint32_t columnsOf(const RrEnergyConstants& k) { return std::clamp(k.gridColumns, 1u, kRrEnergyMaxColumns); }
std::uint32_t rowsOf(const RrEnergyConstants& k) { return std::clamp(k.gridRows, 1u, kRrEnergyMaxRows); }

// A single infinite or NaN pixel would otherwise spoil the sum of its whole cell.
float channel(std::uint16_t h) {
  const float v = platform::halfToFloat(h);
  return std::isfinite(v) && v > 0.0f ? v : 0.0f;
}

// Luminance sum and pixel count of the rectangle of a half-float image.
std::array<double, 2> luminanceSum(const Texture2D& image, std::uint32_t width, std::uint32_t height,
                                   rr_energy::Span xs, rr_energy::Span ys) {
  double sum = 0.0, pixels = 0.0;
  // Rows are read as four half floats, so another format cannot be measured. The zero pixel count
  // tells the tiles pass that there is nothing here.
  if (!image.usable() || image.format() != DXGI_FORMAT_R16G16B16A16_FLOAT) return {0.0, 0.0};
  // The constants' size and the texture's real size both bound the reads. This can leave the end
  // below the first pixel, so the count further down tests for that before its unsigned
  // subtraction.
  xs.end = std::min({xs.end, width, image.width()});
  ys.end = std::min({ys.end, height, image.height()});
  for (std::uint32_t y = ys.first; y < ys.end; ++y) {
    const std::span<Half4> row = image.row<Half4>(y);
    // Rows already summed are dropped too, so a cell is never half measured.
    if (row.empty()) return {0.0, 0.0};
    float rowSum = 0.0f;
    for (std::uint32_t x = xs.first; x < xs.end; ++x) {
      const Half4& t = row[x];
      rowSum += 0.2126f * channel(t[0]) + 0.7152f * channel(t[1]) + 0.0722f * channel(t[2]);
    }
    sum += rowSum;
    pixels += xs.end > xs.first ? xs.end - xs.first : 0;
  }
  return {sum, pixels};
}

// A cell without pixels still stores its zeros, so the tiles pass finds no sums of an earlier
// frame there.
void rrEnergyCells(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<RrEnergyConstants>(b(0));
  const Buffer<Record> cells = ctx.buffer<Record>(kRrEnergyCellsReg);
  // Group (32, 0) would otherwise write record 32, which belongs to cell (0, 1).
  if (g.x >= kRrEnergyMaxColumns || g.y >= kRrEnergyMaxRows) return;
  const std::uint32_t columns = columnsOf(k), rows = rowsOf(k);
  const auto measure = [&](const Texture2D& image, std::uint32_t w, std::uint32_t h) {
    return luminanceSum(image, w, h, rr_energy::cellSpan(g.x, kRrEnergyMaxColumns, columns, w),
                        rr_energy::cellSpan(g.y, kRrEnergyMaxRows, rows, h));
  };
  const std::array<double, 2> in = measure(ctx.texture(kRrEnergyColourReg), k.traceWidth, k.traceHeight);
  const std::array<double, 2> out = measure(ctx.texture(kRrEnergyOutputReg), k.outputWidth, k.outputHeight);
  cells.store(std::uint64_t{g.y} * kRrEnergyMaxColumns + g.x, {static_cast<float>(in[0]), static_cast<float>(in[1]),
                                                               static_cast<float>(out[0]), static_cast<float>(out[1])});
}

void rrEnergyTiles(const DispatchContext& ctx, GroupId g) {
  // One group updates the whole grid; a second one would advance the history and the gains twice.
  if (g.x != 0 || g.y != 0 || g.z != 0) return;
  const auto k = ctx.constants<RrEnergyConstants>(b(0));
  const Buffer<Record> cells = ctx.buffer<Record>(kRrEnergyCellsReg);
  const Buffer<Record> tiles = ctx.buffer<Record>(kRrEnergyTilesReg);
  const std::uint32_t columns = columnsOf(k), rows = rowsOf(k);
  // Each tile's sums over its cells.
  std::vector<std::array<double, 4>> sums(std::size_t{columns} * rows);
  for (std::uint32_t gy = 0; gy < kRrEnergyMaxRows; ++gy) {
    const std::uint32_t row = rr_energy::tileOfCell(gy, kRrEnergyMaxRows, rows);
    for (std::uint32_t gx = 0; gx < kRrEnergyMaxColumns; ++gx) {
      const Record r = cells.load(std::uint64_t{gy} * kRrEnergyMaxColumns + gx);
      // The sums are packed by the grid's own width while the buffer keeps a fixed row stride:
      // with 16 columns, tile (0, 1) is sum 16 but record 32. Cell columns 6 and 7 then both add
      // to tile column 3.
      std::array<double, 4>& s = sums[std::size_t{row} * columns + rr_energy::tileOfCell(gx, kRrEnergyMaxColumns, columns)];
      for (int i = 0; i < 4; ++i) s[i] += std::isfinite(r[i]) ? r[i] : 0.0f;
    }
  }
  const bool frozen = k.blendFraction > 0.0f;
  // Finiteness is tested before clamping because std::clamp returns a NaN unchanged.
  const float history = std::clamp(std::isfinite(k.history) ? k.history : 0.0f, 0.0f, 1.0f);
  const float alpha = std::clamp(std::isfinite(k.alpha) ? k.alpha : 1.0f, 0.0f, 1.0f);
  // Never below 1, so that 1 / most stays the lower bound of the clamps below.
  const float most = std::isfinite(k.maxGain) ? std::max(k.maxGain, 1.0f) : 1.0f;
  const float depthGain = std::isfinite(k.depthGain) && k.depthGain > 0.0f ? k.depthGain : 1.0f;
  for (std::uint32_t row = 0; row < rows; ++row) {
    for (std::uint32_t column = 0; column < columns; ++column) {
      const std::uint64_t index = std::uint64_t{row} * kRrEnergyMaxColumns + column;
      Record t = tiles.load(index);
      // A record that was never written by this pass, or whose means went bad, starts afresh as if
      // reset.
      const bool measured = k.reset == 0 && t[3] == 1.0f && std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]);
      // During a rest blend only tiles without a measurement go on, to take their means at gain 1.
      if (frozen && measured) continue;
      const std::array<double, 4>& s = sums[std::size_t{row} * columns + column];
      // With no pixels on either side there is no mean: a measured tile keeps its record, any
      // other is stored as unmeasured with gain 1.
      if (s[1] <= 0.0 || s[3] <= 0.0) {
        if (!measured) tiles.store(index, {1.0f, 0.0f, 0.0f, 0.0f});
        continue;
      }
      // Dividing the summed luminance by the summed count weighs every pixel alike, however
      // unequal the cells are.
      const auto in = static_cast<float>(s[0] / s[1]), out = static_cast<float>(s[2] / s[3]);
      if (!measured) {
        // Outside a rest blend the step below already moves this gain of 1 in the same pass.
        t = {1.0f, in, out, 1.0f};
      } else {
        t[1] = history * t[1] + (1.0f - history) * in;
        t[2] = out;
      }
      if (!frozen && t[2] > 0.0f && std::isfinite(t[1]) && std::isfinite(t[2])) {
        // Input mean 0.4, output mean 0.5 and depth gain 1 give the target 0.8; with alpha 0.25 a
        // gain of 1 becomes 0.95.
        const float target = std::clamp(t[1] * depthGain / t[2], 1.0f / most, most);
        if (std::isfinite(target)) t[0] += alpha * (target - t[0]);
      }
      if (!std::isfinite(t[0])) t[0] = 1.0f;
      // Also pulls in a stored gain when maxGain has been lowered since: 3 becomes 2 under a limit
      // of 2.
      t[0] = std::clamp(t[0], 1.0f / most, most);
      tiles.store(index, t);
    }
  }
}

// The tiles' gains of one apply dispatch, read once.
struct ApplyGains {
  std::uint32_t columns = 1, rows = 1;
  // Packed with `columns` as the row stride, unlike the tiles buffer; sized for the largest grid.
  std::array<float, kRrEnergyRecords> gain{};

  explicit ApplyGains(const DispatchContext& ctx) {
    const auto k = ctx.constants<RrEnergyConstants>(b(0));
    const Buffer<Record> tiles = ctx.buffer<Record>(kRrEnergyTilesReg);
    columns = columnsOf(k);
    rows = rowsOf(k);
    const bool blend = k.blendFraction > 0.0f;
    const float fraction = std::clamp(k.blendFraction, 0.0f, 1.0f);
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        float g = tiles.load(std::uint64_t{r} * kRrEnergyMaxColumns + c)[0];
        // A zero or broken record leaves the picture as it is instead of blackening it.
        if (!std::isfinite(g) || g <= 0.0f) g = 1.0f;
        // A gain of 1.4 at fraction 0.25 becomes 1.1.
        if (blend) g = 1.0f + (g - 1.0f) * fraction;
        gain[std::size_t{r} * columns + c] = g;
      }
    }
  }
};

// Where a pixel lies between the tile centres along one axis: the lower tile and the weight of the
// upper one.
struct Between {
  std::uint32_t lower = 0, upper = 0;
  float weight = 0.0f;
};
// With 1920 pixels and 32 tiles, pixel 59 lies at 59.5 / 60 - 0.5 = 0.49, about halfway between
// tiles 0 and 1. Clamping comes before the cast, since a negative float has no defined unsigned
// value; at the last centre both tiles are the same.
Between between(std::uint32_t pixel, std::uint32_t pixels, std::uint32_t tiles) {
  const float at = (static_cast<float>(pixel) + 0.5f) * static_cast<float>(tiles) / static_cast<float>(pixels) - 0.5f;
  const float clamped = std::clamp(at, 0.0f, static_cast<float>(tiles - 1));
  const auto lower = static_cast<std::uint32_t>(clamped);
  const std::uint32_t upper = std::min(lower + 1, tiles - 1);
  return {lower, upper, clamped - static_cast<float>(lower)};
}

// Non-finite values return with their bits unchanged; the clamp keeps a large product from
// becoming infinite.
std::uint16_t scaledHalf(std::uint16_t h, float gain) {
  const float v = platform::halfToFloat(h);
  if (!std::isfinite(v)) return h;
  return platform::floatToHalf(std::clamp(v * gain, -kLargestHalf, kLargestHalf));
}

void rrEnergyApply(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<RrEnergyConstants>(b(0));
  const Texture2D output = ctx.texture(kRrEnergyOutputReg);
  if (!output.usable() || output.format() != DXGI_FORMAT_R16G16B16A16_FLOAT) return;
  const ApplyGains& gains = ctx.shared<ApplyGains>();
  const std::uint32_t w = std::min(k.outputWidth, output.width()), h = std::min(k.outputHeight, output.height());
  if (w == 0 || h == 0) return;
  // For a group wholly right of the image x1 is below x0, and the loops do nothing.
  const std::uint32_t x0 = g.x * kApplyTile, x1 = std::min(w, x0 + kApplyTile);
  // The horizontal positions are the same for each row of the group, so they are worked out once.
  std::array<Between, kApplyTile> across{};
  for (std::uint32_t x = x0; x < x1; ++x) across[x - x0] = between(x, w, gains.columns);
  for (std::uint32_t y = g.y * kApplyTile; y < std::min(h, (g.y + 1) * kApplyTile); ++y) {
    const std::span<Half4> row = output.row<Half4>(y);
    if (row.empty()) return;
    const Between down = between(y, h, gains.rows);
    const float* top = &gains.gain[std::size_t{down.lower} * gains.columns];
    const float* bottom = &gains.gain[std::size_t{down.upper} * gains.columns];
    for (std::uint32_t x = x0; x < x1; ++x) {
      const Between& a = across[x - x0];
      const float upperRow = top[a.lower] + (top[a.upper] - top[a.lower]) * a.weight;
      const float lowerRow = bottom[a.lower] + (bottom[a.upper] - bottom[a.lower]) * a.weight;
      const float gain = upperRow + (lowerRow - upperRow) * down.weight;
      // Skipping also spares the texel a needless round trip through float.
      if (gain == 1.0f) continue;
      Half4& t = row[x];
      for (int c = 0; c < 3; ++c) t[c] = scaledHalf(t[c], gain);
    }
  }
}

}  // namespace

// The passes depend on running in this order: each reads what the one before stored, and the
// output must be measured before the apply pass scales it in place, or the gain would count in its
// own measurement.
void addRrEnergyKernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({"rr-energy-cells", rrEnergyCells, {1, 1, 1}, kBaseOnly});
  kernels.push_back({"rr-energy-tiles", rrEnergyTiles, {1, 1, 1}, kBaseOnly});
  kernels.push_back({"rr-energy-apply", rrEnergyApply, {kApplyTile, kApplyTile, 1}, kBaseOnly});
}

}  // namespace kernels
