#pragma once

// The energy passes after the reconstruction denoiser (bindings: RrEnergyConstants in bindings.h).
// They compare, on a grid of gridColumns x gridRows screen tiles, the mean luminance (0.2126, 0.7152,
// 0.0722; negative and non-finite channels as 0) of the denoiser's input colour at the trace size with
// that of its output, and scale the output so that each tile carries the input's energy times the
// depth gain.
//
// Cells buffer (u9): one record of four f32 per group of the 32 x 18 cells dispatch, record
// gy x 32 + gx for group (gx, gy):
//   0  sum of the input luminance over the cell's input pixels
//   1  the cell's input pixels
//   2  sum of the output luminance over the cell's output pixels
//   3  the cell's output pixels
// The cells split the tiles, so every cell lies in one tile: cell column gx belongs to tile column
// c = floor(gx x gridColumns / 32), which owns the cell columns ceil(c x 32 / gridColumns) up to the
// next tile column's first; tile column c covers the pixels [c x W / gridColumns, (c + 1) x W /
// gridColumns) of an image W wide, split evenly among its cell columns (rows alike with 18 and
// gridRows). The input and the output are split the same way, each at its own size, so a cell holds
// the same part of the screen in both. With a 32 x 18 grid a cell is a tile. The sums of records 0 and
// 1 over the buffer give the frame's mean input luminance, which the renderer reads back.
//
// Tiles buffer (u8): record row x 32 + column for each tile of the grid:
//   0  gain, 1 with no correction
//   1  the tile's mean input luminance, kept over passes: history x old + (1 - history) x new (the
//      input is one noisy sample a pixel; the output, already accumulated over frames, is not kept)
//   2  the tile's mean output luminance of the last pass
//   3  1 once the tile has been measured, else 0
// Tiles pass (one group): a reset, or a tile not measured yet, takes the new means as they are and the
// gain 1. The target gain is the kept input mean x depth gain / the output mean, clamped to
// 1 / maxGain .. maxGain; the gain moves alpha of the way towards it each pass. A tile whose output is
// black (or whose means are not finite) keeps its gain. During a rest blend (blendFraction > 0) the
// tiles are not updated: the output of a still view at its final depth is not measured.
//
// Apply pass (8 x 8 output pixels a group): each output pixel's colour is multiplied by the gain
// interpolated bilinearly between the tile centres (clamped at the edges); during a rest blend by
// 1 + (gain - 1) x blendFraction, which fades towards 1 as the blend runs out. Alpha and non-finite
// texels are left as they are; results are clamped to the largest half float.

#include <cstdint>

#include "kernels/bindings.h"

namespace kernels::rr_energy {

// The pixels [first, end) of cell `cell` along one axis of `pixels` pixels, for `tiles` tiles over
// `cells` cells.
struct Span {
  std::uint32_t first = 0, end = 0;
};
inline Span cellSpan(std::uint32_t cell, std::uint32_t cells, std::uint32_t tiles, std::uint32_t pixels) {
  const std::uint32_t tile = static_cast<std::uint32_t>(std::uint64_t{cell} * tiles / cells);
  const std::uint32_t firstCell = static_cast<std::uint32_t>((std::uint64_t{tile} * cells + tiles - 1) / tiles);
  const std::uint32_t endCell = static_cast<std::uint32_t>((std::uint64_t{tile + 1} * cells + tiles - 1) / tiles);
  const std::uint64_t t0 = std::uint64_t{tile} * pixels / tiles, t1 = std::uint64_t{tile + 1} * pixels / tiles;
  const std::uint64_t n = endCell - firstCell, j = cell - firstCell;
  return {static_cast<std::uint32_t>(t0 + (t1 - t0) * j / n), static_cast<std::uint32_t>(t0 + (t1 - t0) * (j + 1) / n)};
}

// The tile of a cell along one axis.
inline std::uint32_t tileOfCell(std::uint32_t cell, std::uint32_t cells, std::uint32_t tiles) {
  return static_cast<std::uint32_t>(std::uint64_t{cell} * tiles / cells);
}

}  // namespace kernels::rr_energy
