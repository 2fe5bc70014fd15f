// The post data buffer of the Renderer: rebuilt when the chosen LUT, images, glare shape or output size
// change; its parameter block rewritten only when it differs from the last one written.

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

#include "documents/lighting_settings.h"
#include "documents/post_path_lists.h"
#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cube_lut.h"
#include "renderer/glare_psf.h"
#include "renderer/post_data.h"
#include "renderer/post_images.h"
#include "kernels/post_parameters.h"
#include "renderer/renderer.h"

namespace {

// Counted from postDescriptorBase, where the data buffer's view is written.
constexpr std::uint32_t kPostDataSlot = 11;

template <std::size_t N>
bool sameBits(const std::array<float, N>& a, const std::array<float, N>& b) {
  // Comparing bits lets a NaN equal itself, so a NaN setting does not force a rebuild on each
  // call. In turn 0.0 and -0.0 count as different.
  return std::memcmp(a.data(), b.data(), sizeof(float) * N) == 0;
}

}  // namespace

// Works in two stages: the large blocks are rebuilt only when an id, the size or the glare key
// changes, while the parameters are computed on each call and copied if they differ.
void Renderer::ensurePostLut(const LightingSettings& settings) {
  const std::array<float, 4> glareKey = postDataGlareKey(settings);
  const PostDataIds ids = postDataIds(settings, stillOutput || stillSequence);
  const std::array<float, 5> wanted{ids.lut, ids.lensDirt, ids.watermarkPreview, static_cast<float>(width()),
                                    static_cast<float>(height())};
  bool rebuilt = false;
  if (!postDataBuffer || !sameBits(wanted, postCachedIds) || !sameBits(glareKey, postGlareKey)) {
    // The parameter block takes the first kPostParameterFloats floats and is filled in at the end.
    // Data blocks follow it, so offset 0 can mean that a block is absent.
    std::vector<float> data(kPostParameterFloats, 0.0f);
    postBlockOffsets = {};
    watermarkPreviewWidth = 0;
    watermarkPreviewHeight = 0;

    if (ids.lut > 0.0f) {
      try {
        auto entry = lutCache.find(ids.lut);
        if (entry == lutCache.end()) {
          // A full cache is emptied completely before the new entry is added.
          if (lutCache.size() >= kLutCacheEntries) lutCache.clear();
          entry = lutCache.emplace(ids.lut, packCubeLut(readCubeLut(postLutPathById(ids.lut)))).first;
        }
        postBlockOffsets[0] = appendPostBlock(data, entry->second);
      } catch (const std::exception& e) {
        // A LUT that fails to load keeps offset 0 and the build goes on without it. Its id is
        // still stored as built, so it is not tried again until something wanted changes.
        reportLutDisabled(ids.lut, e.what());
      }
    }
    if (ids.lensDirt > 0.0f) {
      try {
        MipLevel dirt = loadPostImage(ids.lensDirt, 1024);
        // Alpha is every fourth float, starting at index 3, and is set to opaque.
        for (std::size_t i = 3; i < dirt.pixels.size(); i += 4) dirt.pixels[i] = 1.0f;
        postBlockOffsets[1] = appendPostImage(data, dirt.width, dirt.height, dirt.pixels);
      } catch (const std::exception& e) {
        reportPostImageDisabled(ids.lensDirt, e.what());
      }
    }
    if (ids.watermarkPreview > 0.0f) {
      try {
        const MipLevel preview = toPremultipliedSrgb(loadPostImage(ids.watermarkPreview, 1024));
        postBlockOffsets[2] = appendPostImage(data, preview.width, preview.height, preview.pixels);
        watermarkPreviewWidth = preview.width;
        watermarkPreviewHeight = preview.height;
      } catch (const std::exception& e) {
        reportPostImageDisabled(ids.watermarkPreview, e.what());
      }
    }
    if (glareKey[0] > 0.0f) {
      // The glare record has a key of its own, so a change of LUT or size reuses it instead of
      // computing it again.
      if (!sameBits(glareKey, glarePsfKey)) {
        const auto start = platform::steadyNow();
        GlarePsfParams params;
        params.blades = static_cast<std::int32_t>(glareKey[0]);
        params.obstacleKind = static_cast<std::int32_t>(glareKey[1]);
        if (params.obstacleKind == 4 && glareKey[2] > 0.0f) {
          try {
            MipLevel image = loadPostImage(glareKey[2], 1024);
            params.imageWidth = image.width;
            params.imageHeight = image.height;
            params.imagePixels = std::move(image.pixels);
          } catch (const std::exception& e) {
            reportPostImageDisabled(glareKey[2], e.what());
          }
        }
        // Kind 4 needs pixels; without them the glare is built with kind 0.
        if (params.obstacleKind == 4 && params.imagePixels.empty()) params.obstacleKind = 0;
        glarePsfRecord.clear();
        try {
          glarePsfRecord = buildGlarePsf(params);
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow() - start).count();
          platform::writeLogLine("GLARE PSF blades=" + platform::formatInt(params.blades) +
                                 " obstacle=" + platform::formatInt(params.obstacleKind) +
                                 " ms=" + platform::formatInt(ms));
        } catch (const std::exception& e) {
          reportPostImageDisabled(-1.0f, std::string("glare: ") + e.what());
        }
        // Stored after a failed build too, so the same key is not built again on each call.
        glarePsfKey = glareKey;
      }
      if (!glarePsfRecord.empty()) postBlockOffsets[3] = appendPostBlock(data, glarePsfRecord);
    }
    postGlareKey = glareKey;

    // An element is four floats, or 16 bytes.
    if (data.size() / 4 > kMaxPostDataElements) throw std::runtime_error("Post data buffer is too large");
    if (postDataBuffer && postDataMapped) {
      postDataBuffer->Unmap(0, nullptr);
      postDataMapped = nullptr;
    }
    // Work already recorded may still read the old buffer, so it goes to pendingReleases before
    // the pointer is reused.
    if (postDataBuffer) pendingReleases.emplace_back(postDataBuffer.Get());
    const std::uint64_t bytes = data.size() * sizeof(float);
    createBuffer(postDataBuffer, bytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
    const D3D12_RANGE noRead{0, 0};
    // The buffer stays mapped, because later calls write new parameters straight through this
    // pointer.
    throwIfFailed(postDataBuffer->Map(0, &noRead, &postDataMapped), "Post data upload");
    std::memcpy(postDataMapped, data.data(), bytes);
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_UNKNOWN;
    view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    // A structured view with a stride of 16: 4096 bytes give 256 elements.
    view.Buffer = {0, static_cast<UINT>(bytes / 16), 16, D3D12_BUFFER_SRV_FLAG_NONE};
    device->CreateShaderResourceView(postDataBuffer.Get(), &view, uavCpuDescriptor(postDescriptorBase + kPostDataSlot));
    postCachedIds = wanted;
    rebuilt = true;
  }

  PostBlockOffsets offsets{postBlockOffsets[0], postBlockOffsets[1], postBlockOffsets[2], postBlockOffsets[3]};
  std::optional<GlareFftLayout> fft;
  // The FFT layout is worked out only when a glare block was stored.
  if (offsets.glarePsf != 0) fft = glareFftLayout(width(), height(), fftGlareHighResolution());
  const PostParameters parameters = buildPostParameters(settings, offsets, watermarkPreviewWidth,
                                                        watermarkPreviewHeight, width(), height(), fft);
  const auto* floats = reinterpret_cast<const float*>(&parameters);
  // A rebuild always writes, since the new buffer's parameter block still holds zeros.
  if (rebuilt || postParametersDiffer(cachedPostParameters, floats, kPostParameterFloats)) {
    std::memcpy(postDataMapped, floats, sizeof(parameters));
    cachedPostParameters.assign(floats, floats + kPostParameterFloats);
  }
  const auto flags = static_cast<std::uint32_t>(parameters.flags);
  // The mask leaves out bit 0x20: flags of 0x20 alone give inactive, 0x21 gives active.
  postActive = (flags & 0xDFu) != 0;
  watermarkInPostData = (flags & kPostWatermark) != 0;
}
