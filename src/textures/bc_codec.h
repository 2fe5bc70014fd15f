#pragma once

// The texture service's block encoder: BC1, BC3, BC4 and BC5 blocks in the Direct3D layouts, made on
// the CPU. The output depends only on the input: the AVX2 evaluation gives the same bytes as the
// scalar one, and a processor without AVX2 runs the scalar code.

#include <array>
#include <cstdint>

// Encodes one level of RGBA8 pixels (red in the low byte, rows from the top) of any size into its
// blocks, rows of blocks from the top. Format codes: 1 bc1-srgb, 2 bc3-srgb, 3 bc5, 4 bc4; the sRGB
// formats are encoded on the stored values. The evaluation path is the process-wide AVX2 switch.
void encodeBcBlocks(std::uint8_t format, const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
                    std::uint8_t* destination);

namespace bc_codec {

// How candidate endpoints are evaluated; both give the same bytes.
enum class Path { scalar, avx2 };

// The process-wide switch: avx2 when the processor has it and HALVANE_BC_SCALAR does not begin with "1".
Path switchedPath();

// encodeBcBlocks with the given path (avx2 only on a processor that has it). A block equal to its left
// or upper neighbour takes its bytes, and a colour block of two or three colours takes the pair found
// for an earlier block of the level with the same colours and counts: each block gets the bytes it
// gets alone.
void encodeLevel(std::uint8_t format, const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
                 std::uint8_t* destination, Path path);

// One block of 16 texels (texel t at row t / 4, column t % 4).
void encodeBc1Block(const std::uint32_t (&texels)[16], std::uint8_t* destination, Path path);
void encodeBc3Block(const std::uint32_t (&texels)[16], std::uint8_t* destination, Path path);
void encodeBc4Block(const std::uint8_t (&values)[16], std::uint8_t* destination, Path path);
void encodeBc5Block(const std::uint8_t (&red)[16], const std::uint8_t (&green)[16], std::uint8_t* destination,
                    Path path);

// ---- The colour encoder's steps ----------------------------------------------------------------------

struct Color {
  float r = 0, g = 0, b = 0;
};

// A colour block's texels as integers, and for the AVX2 evaluation as pairs of 16-bit values (red,
// green) and (blue, 0) per texel.
struct LoadedBc1Block {
  std::array<std::int32_t, 16> ri{}, gi{}, bi{};
  alignas(32) std::array<std::int16_t, 32> rg{};
  alignas(32) std::array<std::int16_t, 32> b0{};
};

struct Bc1Trial {
  std::uint16_t color0 = 0;
  std::uint16_t color1 = 0;
  std::uint32_t indices = 0;
  float error = 1e30f;
};

LoadedBc1Block loadBc1Block(const std::uint32_t (&texels)[16]);
// The colour endpoints. A block of two or three colours that spread more than a smooth block's is
// fitted on its colours alone: the mean colour's pair, and least squares for each placing of its two
// farthest colours at the palette's ends or thirds (a third colour near their line at the positions
// on either side of its place; one off their line anywhere), then for the best pair's own placing. A smooth block (total variance below 8) starts from its mean
// colour's pair in the single-colour tables; any other from least-squares endpoints for the four
// groups that the principal axis splits it into (evenly between the extreme projections, and an
// eighth inside them), each channel taking the neighbouring 5- or 6-bit codes that serve the groups
// best. Least squares on the best pair's selectors refines, and a block that still errs tries its end
// groups at the thirds.
// pairs: the pairs already given to a level's blocks of two or three colours, reused for the same
// colours (the encoder keeps one per level); null fits every block anew.
class FewColourPairs;
Bc1Trial fitBc1Colors(const LoadedBc1Block& block, Path path, FewColourPairs* pairs = nullptr);
// The exact palette error of a pair (nearest entry per texel, lowest index among equals).
Bc1Trial evaluateBc1Endpoints(std::uint16_t color0, std::uint16_t color1, const LoadedBc1Block& block, Path path);
// A block of 16 texels of this one colour: the single-colour tables' pair or the quantized colour
// for both endpoints, whichever errs less (the quantized colour among equals).
Bc1Trial encodeBc1SingleColor(std::int32_t r, std::int32_t g, std::int32_t b);
std::uint16_t quantize565(const Color& color);
// The four palette colours (8-bit channels) of a pair in the four-colour mode.
std::array<std::array<std::int32_t, 3>, 4> bc1Palette(std::uint16_t color0, std::uint16_t color1);

// The endpoint code pairs (k in the low byte, l in the high byte) that best give each 8-bit value as
// palette entry 2: for 5-bit and for 6-bit channels. Built once, on first use.
// With them, each value's own nearest code (quantize565 of the value), for the plain pair.
struct SingleColorTables {
  std::array<std::uint16_t, 256> five{};
  std::array<std::uint16_t, 256> six{};
  std::array<std::uint8_t, 256> nearestFive{};
  std::array<std::uint8_t, 256> nearestSix{};
};
const SingleColorTables& singleColorTables();

// ---- The single-channel encoder's steps ------------------------------------------------------------

struct Bc4Trial {
  std::int32_t endpoint0 = 0;
  std::int32_t endpoint1 = 0;
  std::uint64_t indices = 0;  // 48 bits used
  float error = 1e30f;
};

// Eight-value mode (endpoint0 > endpoint1): indices from the rounded position of each value.
Bc4Trial evaluateBc4Interpolated(std::int32_t endpoint0, std::int32_t endpoint1, const std::uint8_t (&values)[16],
                                 Path path);
// Six-value mode (endpoint0 <= endpoint1): the nearest palette entry of each value, lowest index on a tie.
Bc4Trial evaluateBc4Exhaustive(std::int32_t endpoint0, std::int32_t endpoint1, const std::uint8_t (&values)[16]);

}  // namespace bc_codec
