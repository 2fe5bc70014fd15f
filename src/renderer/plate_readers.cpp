// Radiance HDR, PFM and the imaging component's formats as linear RGBA plates, and the choice of
// reader by extension.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/files.h"
#include "platform/imaging.h"
#include "platform/text.h"
#include "renderer/plate_image.h"

namespace fs = std::filesystem;

namespace {
namespace plate_readers_local {

// Being noreturn lets functions such as readWholeFile end in a call to it without returning a
// value.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string fileName(const fs::path& path) { return path.filename().string(); }

std::string readWholeFile(const fs::path& path) {
  try {
    return platform::readFile(path);
  } catch (const std::exception&) {
    fail("Background plate not found: " + path.string());
  }
}

// Takes 64-bit sides so that numbers from a file are judged before they are narrowed to 32 bits.
void checkSides(std::int64_t width, std::int64_t height) {
  if (width < 1 || width > kMaxPlateSide || height < 1 || height > kMaxPlateSide)
    fail("Background plate must be 1..16384 pixels per side");
}

// The sides must have passed the size check. At 16384 x 16384 the pixels take 2^30 floats, 4 GiB,
// so running out of memory is a real case and gets its own message.
PlateImage blankPlate(std::int32_t width, std::int32_t height) {
  PlateImage image;
  image.width = width;
  image.height = height;
  try {
    image.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0.0f);
  } catch (const std::bad_alloc&) {
    fail("There is not enough memory for a background plate of " + platform::formatInt(width) + " x " +
         platform::formatInt(height) + " pixels");
  }
  return image;
}

// --- Radiance HDR ------------------------------------------------------------------------------------

// A cursor over the bytes of a file, reading lines (up to a line feed, which is dropped).
struct ByteCursor {
  // Only a view: the file's bytes must outlive the cursor and the lines it hands out.
  std::string_view bytes;
  std::size_t at = 0;

  bool atEnd() const { return at >= bytes.size(); }
  std::string_view line() {
    const std::size_t end = bytes.find('\n', at);
    // A carriage return before the line feed stays in the text. A last line without a line feed
    // runs to the end of the bytes, and the cursor then stands at the end.
    std::string_view text = bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? bytes.size() : end + 1;
    return text;
  }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One "%2s" field: up to two characters that are not white space, after skipping white space.
bool scanShortWord(std::string_view text, std::size_t& at, std::string& out) {
  while (at < text.size() && isBlank(text[at])) ++at;
  // Stopping after two characters leaves the rest for the next field, so "-Y512" reads as "-Y" and
  // then 512.
  out.clear();
  while (at < text.size() && !isBlank(text[at]) && out.size() < 2) out.push_back(text[at++]);
  return !out.empty();
}

// One "%d" field: a signed decimal integer after skipping white space.
bool scanInteger(std::string_view text, std::size_t& at, std::int64_t& out) {
  const platform::IntParse parsed = platform::parseIntPrefix(text.substr(at));
  if (parsed.status == platform::ParseStatus::invalid) return false;
  // Out of range counts as read, with a value that the size check refuses.
  at += parsed.consumed;
  out = parsed.status == platform::ParseStatus::ok ? parsed.value : -1;
  return true;
}

// The number of fields the resolution line gives, as "%2s %d %2s %d" would count them.
int scanResolution(std::string_view text, std::string& first, std::int64_t& height, std::string& third,
                   std::int64_t& width) {
  std::size_t at = 0;
  if (!scanShortWord(text, at, first)) return 0;
  if (!scanInteger(text, at, height)) return 1;
  if (!scanShortWord(text, at, third)) return 2;
  if (!scanInteger(text, at, width)) return 3;
  return 4;
}

float rgbeValue(std::uint8_t value, std::uint8_t exponent) {
  // The exponent is biased by 128, and 8 more scales the byte as a fraction of 256: value 128 with
  // exponent 129 gives 128 * 2^-7 = 1.0.
  return std::ldexp(static_cast<float>(value), static_cast<int>(exponent) - 136);
}

}  // namespace plate_readers_local
}  // namespace

// Checks the magic line, walks the header to its blank line, reads the resolution line and then
// decodes one scanline at a time into a reused RGBE byte buffer, from which the floats are made.
// All reads of pixel data go through take, which refuses a short file.
PlateImage readRadianceHdr(std::string_view bytes, std::string_view name) {
  using namespace plate_readers_local;
  ByteCursor cursor{bytes};
  const std::string_view magic = cursor.line();
  if (!magic.starts_with("#?RADIANCE") && !magic.starts_with("#?RGBE"))
    fail("Not a Radiance HDR file: " + std::string(name));
  while (!cursor.atEnd()) {
    const std::string_view header = cursor.line();
    // The second test recognises the blank line of a file with CR LF line ends.
    if (header.empty() || header == "\r") break;
    // Only a FORMAT line that names another encoding is refused; a header without one is accepted,
    // and other header lines are skipped.
    if (header.starts_with("FORMAT=") && header.find("32-bit_rle_rgbe") == std::string_view::npos)
      fail("Radiance HDR format is not 32-bit_rle_rgbe: " + std::string(name));
  }
  if (cursor.atEnd()) fail("Radiance HDR has no resolution line");
  std::string first;
  std::string third;
  std::int64_t height = 0;
  std::int64_t width = 0;
  // This orientation stores rows top to bottom and pixels left to right, the order of the plate,
  // so no flipping is needed below. Text after the fourth field is ignored.
  if (scanResolution(cursor.line(), first, height, third, width) != 4 || first != "-Y" || third != "+X")
    fail("Radiance HDR orientation must be -Y h +X w");
  // Must come before the size arithmetic below, which relies on positive, bounded sides.
  checkSides(width, height);
  const std::size_t w = static_cast<std::size_t>(width);
  // The fewest bytes a scanline can take (4 per pixel, or four planes of 127-pixel runs). The pixels
  // are taken at once only when the file can hold them all; a short file grows them line by line,
  // so that its size, not its header, bounds the memory it costs.
  const std::size_t shortestLine = w >= 8 ? std::min(4 * w, 4 + 4 * 2 * ((w + 126) / 127)) : 4 * w;
  PlateImage image;
  image.width = static_cast<std::int32_t>(width);
  image.height = static_cast<std::int32_t>(height);
  // For 1000 pixels a line the shortest scanline is 4 + 4 * 2 * 8 = 68 bytes, so 6800 remaining
  // bytes are enough to reserve 100 lines.
  if ((bytes.size() - cursor.at) / shortestLine >= static_cast<std::size_t>(height))
    image.pixels.reserve(w * static_cast<std::size_t>(height) * 4);
  // Interleaved RGBE, four bytes a pixel. Both branches below fill the whole line before it is
  // converted, so nothing is left over from the line before.
  std::vector<std::uint8_t> line(w * 4);
  auto take = [&](std::size_t count) -> const std::uint8_t* {
    // The cursor never passes the end, so the subtraction cannot wrap. The pointer returned points
    // into the file's bytes, not a copy.
    if (bytes.size() - cursor.at < count) fail("Radiance HDR is truncated");
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data() + cursor.at);
    cursor.at += count;
    return data;
  };
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    // These four bytes are either the marker of an encoded line or, in a flat line, the first
    // pixel.
    const std::uint8_t* start = take(4);
    // The marker is 2, 2 and the width, high byte first: 1000 pixels are stored as 3, 232. A line
    // whose width does not match is read as flat pixels.
    const bool encoded = w >= 8 && w <= 32767 && start[0] == 2 && start[1] == 2 &&
                         ((static_cast<std::size_t>(start[2]) << 8) | start[3]) == w;
    if (encoded) {
      // Four planes, one per component, each filled with runs and literal packets.
      for (std::size_t component = 0; component < 4; ++component) {
        std::size_t x = 0;
        while (x < w) {
          const std::uint8_t count = *take(1);
          // Above 128 the count less 128 is the length of a run of one value, so 131 repeats the
          // next byte 3 times; up to 128 it is the number of literal bytes that follow.
          if (count > 128) {
            const std::size_t run = count - 128u;
            // Checked before writing, because a run may not cross into the next component's plane
            // and would otherwise write past the line buffer.
            if (x + run > w) fail("Radiance HDR RLE overrun");
            const std::uint8_t value = *take(1);
            for (std::size_t i = 0; i < run; ++i) line[(x++) * 4 + component] = value;
          } else {
            // A zero count is refused because such a packet would carry no pixel.
            if (count == 0 || x + count > w) fail("Radiance HDR RLE overrun");
            const std::uint8_t* literal = take(count);
            for (std::size_t i = 0; i < count; ++i) line[(x++) * 4 + component] = literal[i];
          }
        }
      }
    } else {
      std::memcpy(line.data(), start, 4);
      // A plate one pixel wide has nothing left to take after the first four bytes.
      if (w > 1) std::memcpy(line.data() + 4, take((w - 1) * 4), (w - 1) * 4);
    }
    // Grows by one line, within the reserved memory when the file was long enough. The zero fill
    // matters: a pixel with exponent 0 is black and its colour is not written below.
    image.pixels.resize((y + 1) * w * 4, 0.0f);
    float* out = image.pixels.data() + y * w * 4;
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* p = line.data() + x * 4;
      if (p[3] != 0) {
        out[x * 4 + 0] = rgbeValue(p[0], p[3]);
        out[x * 4 + 1] = rgbeValue(p[1], p[3]);
        out[x * 4 + 2] = rgbeValue(p[2], p[3]);
      }
      out[x * 4 + 3] = 1.0f;
    }
  }
  return image;
}

PlateImage readRadianceHdr(const fs::path& path) {
  using namespace plate_readers_local;
  // The temporary strings live until the call returns, and the plate owns its pixels, so no view
  // outlives its bytes.
  return readRadianceHdr(readWholeFile(path), fileName(path));
}

// --- PFM ---------------------------------------------------------------------------------------------

PlateImage readPfm(std::string_view bytes, std::string_view name) {
  using namespace plate_readers_local;
  // One message serves every refusal of the header: type, sides, scale or a number that does not
  // parse.
  const std::string refused = "Unsupported PFM (little-endian PF / Pf only): " + std::string(name);
  std::size_t at = 0;
  auto token = [&]() -> std::string_view {
    while (at < bytes.size() && isBlank(bytes[at])) ++at;
    // A token ends at white space or after 64 characters, so a binary file without white space is
    // not scanned to its end; at the end of the bytes the token is empty.
    const std::size_t start = at;
    while (at < bytes.size() && !isBlank(bytes[at]) && at - start < 64) ++at;
    return bytes.substr(start, at - start);
  };
  const std::string_view type = token();
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 0.0;
  // The && runs left to right, which makes the tokens come out in file order: width, height,
  // scale.
  const bool read = platform::parseInt(token(), width) && platform::parseInt(token(), height) &&
                    platform::parseDouble(token(), scale);
  // A negative scale marks little-endian samples. The test is written as a negation so that a NaN
  // scale is refused too; the size of the scale is not applied to the samples.
  if (!read || (type != "PF" && type != "Pf") || width < 1 || width > kMaxPlateSide || height < 1 ||
      height > kMaxPlateSide || !(scale < 0.0))
    fail(refused);
  // Exactly one byte is skipped, because the first sample may itself begin with a byte that looks
  // like white space.
  ++at;  // the one white-space byte after the scale

  const std::size_t channels = type == "PF" ? 3 : 1;
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  const std::size_t need = w * h * channels * 4;
  // When the file ends right after the scale, the position is one past the end, so it is tested
  // first to keep the subtraction from wrapping. Testing before the plate is made means a short
  // file with large sides costs no pixel memory.
  if (at > bytes.size() || bytes.size() - at < need) fail("PFM is truncated: " + std::string(name));

  PlateImage image = blankPlate(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  const char* data = bytes.data() + at;
  for (std::size_t row = 0; row < h; ++row) {
    // PFM stores its rows bottom to top: with 3 rows, plate row 0 comes from file row 2.
    const char* fileRow = data + (h - 1 - row) * w * channels * 4;
    float* out = image.pixels.data() + row * w * 4;
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        // A "Pf" file has one sample a pixel, which is repeated into red, green and blue.
        const char* sample = fileRow + (x * channels + (channels == 3 ? c : 0)) * 4;
        // Built from single bytes because the samples may lie at an unaligned address; the result
        // also does not depend on the host's byte order.
        std::uint32_t bits = static_cast<std::uint32_t>(static_cast<std::uint8_t>(sample[0])) |
                             static_cast<std::uint32_t>(static_cast<std::uint8_t>(sample[1])) << 8 |
                             static_cast<std::uint32_t>(static_cast<std::uint8_t>(sample[2])) << 16 |
                             static_cast<std::uint32_t>(static_cast<std::uint8_t>(sample[3])) << 24;
        float value = 0.0f;
        std::memcpy(&value, &bits, 4);
        // Negative, infinite and NaN samples become 0, so the plate holds finite colours only.
        out[x * 4 + c] = std::isfinite(value) && value >= 0.0f ? value : 0.0f;
      }
      out[x * 4 + 3] = 1.0f;
    }
  }
  return image;
}

PlateImage readPfm(const fs::path& path) {
  using namespace plate_readers_local;
  return readPfm(readWholeFile(path), fileName(path));
}

// --- The imaging component ---------------------------------------------------------------------------

PlateImage decodeWicImage(const fs::path& path) {
  using namespace plate_readers_local;
  const std::string name = fileName(path);
  // Throws through fail, so the code after each catch block runs only when its step succeeded.
  auto stepFailed = [&](const char* step) { fail(std::string("Background plate ") + step + " failed: " + name); };
  std::string bytes;
  try {
    bytes = platform::readFile(path, std::uint64_t{1} << 30);
  } catch (const std::exception&) {
    stepFailed("decode");
  }
  platform::ImageInfo info;
  try {
    info = platform::readImageInfo(bytes);
  } catch (const std::exception&) {
    stepFailed("decode");
  }
  // Refuses an oversized image from its header, before its pixels are decoded.
  checkSides(info.width, info.height);
  platform::DecodedImage decoded;
  try {
    platform::DecodeOptions options;
    options.maxWidth = kMaxPlateSide;
    options.maxHeight = kMaxPlateSide;
    options.maxPixels = static_cast<std::uint64_t>(kMaxPlateSide) * kMaxPlateSide;
    decoded = platform::decodeImage(bytes, options);
  } catch (const std::exception&) {
    stepFailed("pixels");
  }
  // The plate is sized from the decoded image rather than from the header, so those sides are
  // checked as well.
  checkSides(decoded.width, decoded.height);

  // The sRGB curve for each 8-bit code, built once on first use. Code 10 (0.0392) is the last on
  // the straight part and gives about 0.0030; from code 11 the power applies, and 255 gives 1.
  static const std::array<float, 256> toLinear = [] {
    std::array<float, 256> table{};
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      table[static_cast<std::size_t>(i)] =
          static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return table;
  }();
  PlateImage image = blankPlate(static_cast<std::int32_t>(decoded.width), static_cast<std::int32_t>(decoded.height));
  const std::size_t samples = image.pixels.size();
  // The decoded pixels are read as four bytes each, in plate order, and must be as many as the
  // plate's floats.
  for (std::size_t i = 0; i < samples; i += 4) {
    image.pixels[i + 0] = toLinear[decoded.pixels[i + 0]];
    image.pixels[i + 1] = toLinear[decoded.pixels[i + 1]];
    image.pixels[i + 2] = toLinear[decoded.pixels[i + 2]];
    // Alpha is not gamma-coded, so it skips the table and is only scaled: 128 becomes about 0.502.
    image.pixels[i + 3] = static_cast<float>(decoded.pixels[i + 3]) / 255.0f;
  }
  return image;
}

// --- Choice of reader ----------------------------------------------------------------------------------

PlateImage loadBackgroundPlate(const fs::path& path) {
  using namespace plate_readers_local;
  // With an error code the file test returns false instead of throwing, so a path that cannot be
  // examined gets the same message as a missing one.
  std::error_code error;
  if (path.empty() || !fs::is_regular_file(path, error)) fail("Background plate not found: " + path.string());
  // Folding the case lets ".HDR" and ".hdr" pick the same reader. A file without an extension
  // falls through to the imaging component.
  const std::string extension = platform::asciiFold(path.extension().string());
  if (extension == ".hdr") return readRadianceHdr(path);
  if (extension == ".pfm") return readPfm(path);
  if (extension == ".exr") return convertExrPlate(path);
  return decodeWicImage(path);
}
