// Cost of a still on the UI thread: encoding a 1920 x 1080 frame as PNG (default and fastest zlib
// level) and as JPEG, and decoding the PNG again.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/imaging.h"

namespace {

// A frame with smooth gradients and some fine detail, like a rendered room.
std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h) {
  // Widening w first keeps the product in std::size_t, so a large frame cannot overflow 32 bits;
  // 1920 x 1080 gives 8,294,400 bytes.
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
      // At 1920 x 1080 no channel wraps: blue peaks at 1919 / 8 + 4 = 243, green at no more than
      // 215 + 3 = 218, red at 2998 / 12 = 249. A much larger frame would wrap and gain hard edges,
      // which changes how well it compresses.
      p[0] = static_cast<std::uint8_t>(x / 8 + ((x * 7 + y * 13) % 5));
      p[1] = static_cast<std::uint8_t>(y / 5 + ((x ^ y) & 3));
      p[2] = static_cast<std::uint8_t>((x + y) / 12);
      p[3] = 255;
    }
  return bgra;
}

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

void encode(benchmark::State& state, platform::ImageFormat format, int level) {
  // Built before the loop, so making the frame is not timed.
  const std::vector<std::uint8_t> pixels = frame(kWidth, kHeight);
  platform::EncodeOptions options;
  options.format = format;
  options.pngCompressionLevel = level;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out =
        platform::encodeImage({kWidth, kHeight, platform::PixelLayout::bgra8, pixels.data(), 0}, options);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // A plain counter, reported as it stands: the size of the last encoding, not a sum or a rate.
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_EncodePngDefault(benchmark::State& state) { encode(state, platform::ImageFormat::png, -1); }
void BM_EncodePngFast(benchmark::State& state) { encode(state, platform::ImageFormat::png, 1); }
void BM_EncodeJpeg(benchmark::State& state) { encode(state, platform::ImageFormat::jpeg, -1); }

void BM_DecodePng(benchmark::State& state) {
  const std::vector<std::uint8_t> pixels = frame(kWidth, kHeight);
  const std::string png = platform::encodeImage({kWidth, kHeight, platform::PixelLayout::bgra8, pixels.data(), 0});
  // The decoded image is a temporary that lives to the end of the statement, so the pointer is
  // valid here and releasing the pixels is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(platform::decodeImage(png).pixels.data());
}

}  // namespace

BENCHMARK(BM_EncodePngDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePngFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
