// The CPU's copy of the output image: the GPU readback of the output texture as 8-bit BGRA, and the
// project watermark composited into stills.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "documents/post_path_lists.h"
#include "gpu/failure.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/post_data.h"
#include "kernels/post_parameters.h"
#include "renderer/renderer.h"
#include "renderer/watermark.h"

// Both routes return the same layout: rows packed without padding, four bytes a pixel in blue,
// green, red order, with alpha forced to 255 whatever the source held. The texture route records
// its own command list and blocks until the GPU has finished it.
std::vector<std::uint8_t> Renderer::readImagePixels() {
  if (!rayOutput) {
    // A renderer without an output texture: its host image, red, green, blue, alpha.
    const std::size_t bytes = std::size_t{outputWidth()} * outputHeight() * 4;
    // The loop below indexes the host image by the computed size, so a mismatch has to stop here;
    // a 4 by 2 output needs exactly 32 bytes.
    if (outputImage_.size() != bytes) throw std::logic_error("The output image does not match the output size.");
    std::vector<std::uint8_t> pixels(bytes);
    for (std::size_t i = 0; i < bytes; i += 4) {
      pixels[i] = outputImage_[i + 2];
      pixels[i + 1] = outputImage_[i + 1];
      pixels[i + 2] = outputImage_[i];
      pixels[i + 3] = 255;
    }
    return pixels;
  }
  // 1. A readback buffer of the texture's copyable size.
  const D3D12_RESOURCE_DESC desc = rayOutput->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT64 total = 0;
  // Direct3D 12 aligns each row of a buffer footprint to 256 bytes, so the total can exceed width
  // * height * 4. A row 100 pixels wide holds 400 bytes but takes a pitch of 512.
  device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  ComPtr<ID3D12Resource> readback;
  createBuffer(readback, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "snapshot readback");
  // 2. The copy.
  resetCommandList();
  // The texture is expected in the unordered access state on entry and is put back into it after
  // the copy, so later passes find it as they left it.
  transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  D3D12_TEXTURE_COPY_LOCATION to{};
  to.pResource = readback.Get();
  to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  to.PlacedFootprint = footprint;
  D3D12_TEXTURE_COPY_LOCATION from{};
  from.pResource = rayOutput.Get();
  from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  from.SubresourceIndex = 0;
  commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  // The wait must come before Map, since the bytes are there only once the copy has run, and it
  // also keeps the local readback buffer alive while the GPU writes to it.
  submitAndWait();
  // 3. Red, green, blue, alpha to blue, green, red, 255.
  const std::uint32_t width = static_cast<std::uint32_t>(desc.Width), height = desc.Height;
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 0);
  void* mapped = nullptr;
  throwIfFailed(readback->Map(0, nullptr, &mapped), "Snapshot readback");
  const auto* bytes = static_cast<const std::uint8_t*>(mapped) + footprint.Offset;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Source rows advance by the pitch and output rows by the packed width: at 100 pixels wide,
    // row 1 is read from byte 512 and written at byte 400.
    const std::uint8_t* row = bytes + std::size_t{y} * footprint.Footprint.RowPitch;
    std::uint8_t* out = pixels.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      out[x * 4] = row[x * 4 + 2];
      out[x * 4 + 1] = row[x * 4 + 1];
      out[x * 4 + 2] = row[x * 4];
      out[x * 4 + 3] = 255;
    }
  }
  // An empty range tells Direct3D that the CPU changed nothing in the buffer.
  const D3D12_RANGE nothingWritten{0, 0};
  readback->Unmap(0, &nothingWritten);
  return pixels;
}

// The watermark goes onto the CPU copy after the readback, so the output texture itself stays
// unmarked.
std::vector<std::uint8_t> Renderer::snapshot() {
  std::vector<std::uint8_t> pixels = readImagePixels();
  applyWatermark(pixels.data(), nullptr);
  return pixels;
}

void Renderer::applyWatermark(std::uint8_t* pixels8, float* pixelsFloat) {
  // 1.
  const LightingSettings& s = stills_.frameLighting();
  // The comparisons are negated so that a NaN setting also returns here. An id of 0.5 or more
  // rounds to at least 1 below.
  if (!stills_.producing() || postChain.watermarkInData() || !(s.watermarkEnabled >= 0.5f) ||
      !(s.watermarkId >= 0.5f) || !(s.watermarkOpacity > 0.0f)) {
    return;
  }
  // 2. The decoded image of the id, once per id.
  const float id = std::round(s.watermarkId);
  const MipLevel& source = watermark_.image(
      id,
      [](float imageId) {
        const PlateImage plate = loadBackgroundPlate(postImagePathById(imageId));
        MipLevel level;
        level.width = static_cast<std::uint32_t>(plate.width);
        level.height = static_cast<std::uint32_t>(plate.height);
        level.pixels = plate.pixels;
        return toPremultipliedSrgb(level);
      },
      [](float imageId, const char* message) { reportPostImageDisabled(imageId, message); });
  // 3, 4.
  if (source.width == 0) return;
  const std::uint32_t W = outputWidth(), H = outputHeight();
  const std::array<float, 4> rect =
      watermarkRect(static_cast<float>(W), static_cast<float>(H), source.width, source.height,
                    static_cast<std::int32_t>(std::lround(s.watermarkPosition)), s.watermarkSize, s.watermarkMargin);
  // 5. The reduction, once per rectangle width.
  const MipLevel& reduced = watermark_.reducedFor(rect[2] - rect[0]);
  // 6 to 8.
  const float opacity = std::clamp(s.watermarkOpacity, 0.0f, 1.0f);
  compositeWatermark(reduced, rect, opacity, W, H, pixels8, pixelsFloat);
  platform::writeLogLine("WATERMARK applied id=" + platform::formatGeneral(id) + " rect=" +
                         platform::formatGeneral(rect[0]) + "," + platform::formatGeneral(rect[1]) + "," +
                         platform::formatGeneral(rect[2]) + "," + platform::formatGeneral(rect[3]) +
                         " opacity=" + platform::formatGeneral(opacity));
}
