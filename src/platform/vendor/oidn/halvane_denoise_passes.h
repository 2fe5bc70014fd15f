#pragma once

// The numeric work of the "RT" filter, row by row and tile by tile, on images held in planes: one plane
// of floats per channel, each row with a border of columns on both sides and whole rows above and
// below, so that the window's neighbours are read as plain runs of memory. The loops over x run eight
// pixels at a time; each runs in a form for processors with AVX2 and FMA and in a plain form, chosen at
// run time, and the pairs of non-local means, the regression and the guide in a third for processors
// with AVX-512 (sixteen pixels at a time), which gives the same image as the AVX2 form.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace halvane_denoise {

// Vectors whose values are left unset when they are made: each is written whole before it is read,
// and filling a full-size image with zeros first costs about as much as copying it.
template <typename T>
struct LeftUnset : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = LeftUnset<U>;
  };
  LeftUnset() = default;
  template <typename U>
  LeftUnset(const LeftUnset<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Floats = std::vector<float, LeftUnset<float>>;

// An image of up to three channels in planes with a border. Row y of channel c starts at row(c, y);
// rows -kPadY .. height + kPadY - 1 and columns -kPadX .. width + kPadX - 1 are there.
struct Planes {
  static constexpr int kPadX = 32, kPadY = 8;
  int width = 0, height = 0, channels = 0;
  std::size_t stride = 0;       // floats from one row to the next
  std::size_t planeFloats = 0;  // floats from one channel to the next
  Floats storage;

  // Makes room for the size; the memory is kept while the size stays the same.
  void ensure(int w, int h, int c);
  float* row(int c, int y) { return storage.data() + c * planeFloats + (y + kPadY) * stride + kPadX; }
  const float* row(int c, int y) const { return storage.data() + c * planeFloats + (y + kPadY) * stride + kPadX; }
  // Fills the border of channel c with copies of the nearest pixel, or with zeros.
  void replicateBorder(int c);
  void clearBorder(int c);
  // Zeroes rows [y0, y1) of every channel, borders too (rows from -kPadY).
  void clearRows(int y0, int y1);
};

// An image in the caller's buffer: floats, pixels and rows at these byte strides.
struct ImageView {
  unsigned char* base = nullptr;
  std::size_t pixelBytes = 0, rowBytes = 0;
  int channels = 0;  // 1 to 4; the first three are read or written
};

// Rows [y0, y1) of an image into planes (channels the image lacks are 0), and back.
void readRows(const ImageView& image, Planes& planes, int y0, int y1);
void writeRows(const Planes& planes, const ImageView& image, int y0, int y1);

// The signal (the colour divided by the albedo where there is one) and the mask of pixels whose signal
// is finite, over rows [y0, y1); color and signal may be the same planes. Adds the luminance of the
// pixels whose luminance is finite and above 0 to sum and counts them.
void signalRows(const Planes& color, const Planes* albedo, Planes& signal, Planes& valid, int y0, int y1,
                double& sum, std::size_t& count);
// The guide: values scaled, tone-mapped (log(1 + v) with hdr, else clamped to 1); not finite gives 0.
void guideRows(const Planes& source, float scale, bool hdr, Planes& guide, int y0, int y1);
// The values multiplied by the albedo where the albedo is above 1e-3.
void multiplyAlbedoRows(Planes& values, const Planes& albedo, int y0, int y1);
// The mask of pixels the regression may use as neighbours: colour, albedo and normal finite.
void regressionMaskRows(const Planes& color, const Planes* albedo, const Planes* normal, Planes& valid, int y0,
                        int y1);
// Sums of the absolute second differences (the noise estimate's numerator) of rows [y0, y1) within
// the image's inner rows, per channel: sums[y * 3 + c].
void noiseRows(const Planes& image, int y0, int y1, double* sums);

struct Settings {
  int window = 3;         // search radius
  int patch = 1;          // patch radius
  float strength = 1.0f;  // h squared in units of the noise variance
};

// One pass of non-local means (or, with regression, the first-order fit) over the image.
struct Pass {
  int width = 0, height = 0;
  Settings settings;
  bool regression = false;
  const Planes* signal = nullptr;    // linear values averaged (the regression: the colour fitted)
  const Planes* guide = nullptr;     // patch comparison
  const Planes* albedo = nullptr;    // optional pixel weights / features
  const Planes* normal = nullptr;
  const Planes* valid = nullptr;     // mask of usable neighbours
  const Planes* variance = nullptr;  // the guide's noise variance at each pixel
  const Planes* fallback = nullptr;  // regression: the value where the fit fails, and its range
  Planes* out = nullptr;
  Planes* weights = nullptr;  // non-local means by pairs: each pixel's sum of weights (out holds the weighted sums)
};

// A block of pixels; x1 - x0 is a multiple of 8 (the last block of a row reaches past the image).
struct Tile {
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

// The blocks of rows [y0, y1) with at most tileRows rows each.
std::vector<Tile> tilesOf(const Pass& pass, int y0, int y1, int tileRows);
// Scratch floats a thread needs for a block of tileRows rows.
std::size_t scratchFloats(const Pass& pass, int tileRows);
// The pass over one block.
void runTile(const Pass& pass, const Tile& tile, float* scratch);

// Non-local means by pairs (the image large enough, the pass not a regression, with weights planes):
// the out and weights planes cleared first, whole; then for each band of rows [y0, y1) in turn the
// blocks of pairs, one group after the other (the blocks of a group may run at once), then, at once,
// the frame's blocks by runTile and finishRows over the band's rows.
bool byPairs(const Pass& pass);
std::vector<std::vector<Tile>> pairGroupsOf(const Pass& pass, int y0, int y1, int tileRows);
void runPairTile(const Pass& pass, const Tile& tile, float* scratch);
std::vector<Tile> frameTilesOf(const Pass& pass, int y0, int y1, int tileRows);
// The inner pixels of rows [y0, y1): the weighted sums divided by the weights.
void finishRows(const Pass& pass, int y0, int y1);

}  // namespace halvane_denoise
