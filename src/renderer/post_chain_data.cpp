// The post chain's data: the post data buffer, rebuilt when the chosen LUT, images, glare shape or output
// size change and its parameter block rewritten only when it differs from the last one written; and the
// background plate, the chosen plate id's image as a mip-mapped half-float texture behind post
// descriptor 12, with a cache of the three most recently loaded plates.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "documents/lighting_settings.h"
#include "documents/post_path_lists.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "gpu/vram_accounting.h"
#include "kernels/post_parameters.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/half_float.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cube_lut.h"
#include "renderer/glare_psf.h"
#include "renderer/post_chain.h"
#include "renderer/post_data.h"
#include "renderer/post_images.h"

namespace post_chain_data {

constexpr std::uint32_t kPostDataSlot = 11;
constexpr std::uint32_t kPostPlateSlot = 12;
constexpr std::uint32_t kPlateSideLimit = 4096;
constexpr std::size_t kPlateCacheSize = 3;

// Compares bytes, so a NaN equals itself and can't force a rebuild every frame.
template <std::size_t N>
bool sameBits(const std::array<float, N>& a, const std::array<float, N>& b) {
  return std::memcmp(a.data(), b.data(), sizeof(float) * N) == 0;
}

// Not finite: 0; else clamped to 0..65504, the largest half.
std::uint16_t plateHalf(float value) {
  // Tested first because std::clamp lets NaN through; an infinity also becomes 0, not 65504.
  if (!std::isfinite(value)) return 0;
  return platform::floatToHalf(std::clamp(value, 0.0f, 65504.0f));
}

}  // namespace post_chain_data

void PostChain::ensureData(const PostChainHost& host, const LightingSettings& settings) {
  using namespace post_chain_data;
  const std::array<float, 4> glareKey = postDataGlareKey(settings);
  const PostDataIds ids = postDataIds(settings, host.still);
  const std::array<float, 5> wanted{ids.lut, ids.lensDirt, ids.watermarkPreview, static_cast<float>(host.width),
                                    static_cast<float>(host.height)};
  bool rebuilt = false;
  if (!dataBuffer_ || !sameBits(wanted, cachedIds_) || !sameBits(glareKey, glareKey_)) {
    // The parameter block comes first and the other blocks are appended behind it, so no real
    // block sits at offset 0 and 0 can mean absent. Each block below has its own try: a file that
    // fails to load leaves its offset at 0 and the rest of the data is still built.
    std::vector<float> data(kPostParameterFloats, 0.0f);
    blockOffsets_ = {};
    watermarkPreviewWidth_ = 0;
    watermarkPreviewHeight_ = 0;

    if (ids.lut > 0.0f) {
      try {
        auto entry = lutCache_.find(ids.lut);
        if (entry == lutCache_.end()) {
          // A full cache is emptied whole. A LUT that fails to read isn't cached, but cachedIds_
          // still records its id, so it is tried again at the next rebuild rather than every
          // frame.
          if (lutCache_.size() >= kLutCacheEntries) lutCache_.clear();
          entry = lutCache_.emplace(ids.lut, packCubeLut(readCubeLut(postLutPathById(ids.lut)))).first;
        }
        blockOffsets_[0] = appendPostBlock(data, entry->second);
      } catch (const std::exception& e) {
        reportLutDisabled(ids.lut, e.what());
      }
    }
    if (ids.lensDirt > 0.0f) {
      try {
        MipLevel dirt = loadPostImage(ids.lensDirt, 1024);
        // Pixels are RGBA floats, so indices 3, 7, 11 and so on are the alphas.
        for (std::size_t i = 3; i < dirt.pixels.size(); i += 4) dirt.pixels[i] = 1.0f;
        blockOffsets_[1] = appendPostImage(data, dirt.width, dirt.height, dirt.pixels);
      } catch (const std::exception& e) {
        reportPostImageDisabled(ids.lensDirt, e.what());
      }
    }
    if (ids.watermarkPreview > 0.0f) {
      try {
        const MipLevel preview = toPremultipliedSrgb(loadPostImage(ids.watermarkPreview, 1024));
        blockOffsets_[2] = appendPostImage(data, preview.width, preview.height, preview.pixels);
        watermarkPreviewWidth_ = preview.width;
        watermarkPreviewHeight_ = preview.height;
      } catch (const std::exception& e) {
        reportPostImageDisabled(ids.watermarkPreview, e.what());
      }
    }
    if (glareKey[0] > 0.0f) {
      // The point-spread function has its own key, so that a new LUT or output size rebuilds the
      // buffer from the kept record instead of computing it again.
      if (!sameBits(glareKey, glarePsfKey_)) {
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
        // Kind 4 takes its shape from an image; with no image id or a failed load it falls back to
        // kind 0.
        if (params.obstacleKind == 4 && params.imagePixels.empty()) params.obstacleKind = 0;
        glarePsfRecord_.clear();
        try {
          glarePsfRecord_ = buildGlarePsf(params);
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow() - start).count();
          platform::writeLogLine("GLARE PSF blades=" + platform::formatInt(params.blades) +
                                 " obstacle=" + platform::formatInt(params.obstacleKind) +
                                 " ms=" + platform::formatInt(ms));
        } catch (const std::exception& e) {
          reportPostImageDisabled(-1.0f, std::string("glare: ") + e.what());
        }
        // Recorded even when the build threw: the record is then empty, offset 3 stays 0, and the
        // build isn't tried again until the key changes.
        glarePsfKey_ = glareKey;
      }
      if (!glarePsfRecord_.empty()) blockOffsets_[3] = appendPostBlock(data, glarePsfRecord_);
    }
    glareKey_ = glareKey;

    // Counted in 16-byte elements of four floats, the unit of the view below.
    if (data.size() / 4 > kMaxPostDataElements) throw std::runtime_error("Post data buffer is too large");
    if (dataBuffer_ && dataMapped_) {
      dataBuffer_->Unmap(0, nullptr);
      dataMapped_ = nullptr;
    }
    // The old buffer is replaced rather than overwritten, because its blocks may still be read by
    // a frame in flight.
    if (dataBuffer_) host.releases->emplace_back(dataBuffer_.Get());
    const std::uint64_t bytes = data.size() * sizeof(float);
    host.createBuffer(dataBuffer_, bytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false, nullptr);
    // An empty read range says that the CPU won't read. The buffer then stays mapped, so later
    // parameter changes are written straight into it.
    const D3D12_RANGE noRead{0, 0};
    throwIfFailed(dataBuffer_->Map(0, &noRead, &dataMapped_), "Post data upload");
    std::memcpy(dataMapped_, data.data(), bytes);
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_UNKNOWN;
    view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Buffer = {0, static_cast<UINT>(bytes / 16), 16, D3D12_BUFFER_SRV_FLAG_NONE};
    host.device->CreateShaderResourceView(dataBuffer_.Get(), &view, host.viewSlot(descriptorBase_ + kPostDataSlot));
    cachedIds_ = wanted;
    // The new buffer still holds zeros for the parameter block, so this forces the write below
    // even when the parameters equal the cached ones.
    rebuilt = true;
  }

  PostBlockOffsets offsets{blockOffsets_[0], blockOffsets_[1], blockOffsets_[2], blockOffsets_[3]};
  std::optional<GlareFftLayout> fft;
  // Takes the same inputs as recordFftGlare, so the parameters and the recorded passes agree on
  // one layout.
  if (offsets.glarePsf != 0) fft = glareFftLayout(host.width, host.height, host.fftHighResolution);
  const PostParameters parameters = buildPostParameters(settings, offsets, watermarkPreviewWidth_,
                                                        watermarkPreviewHeight_, host.width, host.height, fft);
  const auto* floats = reinterpret_cast<const float*>(&parameters);
  if (rebuilt || postParametersDiffer(cachedParameters_, floats, kPostParameterFloats)) {
    // PostParameters has to be exactly kPostParameterFloats floats long; a longer one would run
    // into the first appended block.
    std::memcpy(dataMapped_, floats, sizeof(parameters));
    cachedParameters_.assign(floats, floats + kPostParameterFloats);
  }
  takeParameterFlags(static_cast<std::uint32_t>(parameters.flags));
}

void PostChain::takeParameterFlags(std::uint32_t flags) {
  // The mask leaves out bit 0x20 and all bits above 0xFF: flags of 0x20 alone leave active_ false,
  // while 0x21 makes it true.
  active_ = (flags & 0xDFu) != 0;
  watermarkInData_ = (flags & kPostWatermark) != 0;
}

void PostChain::ensurePlate(const PostChainHost& host, const LightingSettings& settings) {
  using namespace post_chain_data;
  // Leaving the override or the plate mode keeps the last plate, its view and its id, so coming
  // back with the same id costs nothing.
  if (settings.backgroundOverride < 0.5f || settings.backplateMode < 0.5f) return;
  // Ids are rounded to whole numbers: 2.4 becomes 2, and a NaN or anything under 0.5 becomes 0,
  // which means no plate.
  const float id = settings.backplateId >= 0.5f ? std::round(settings.backplateId) : 0.0f;
  if (id == plateId_) return;
  // Set before loading, so a plate that fails isn't read again every frame; it is tried again only
  // after the id has changed.
  plateId_ = id;
  plateTexture_.Reset();

  ID3D12Device* device = host.device;
  const D3D12_CPU_DESCRIPTOR_HANDLE slot = host.viewSlot(descriptorBase_ + kPostPlateSlot);
  // A null texture writes a null descriptor, which shaders read as zeros. It still needs a format
  // and dimension, as there is no resource to take them from.
  auto writeSlot = [&](ID3D12Resource* texture, std::uint32_t mipCount) {
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Texture2D = {0, mipCount, 0, 0.0f};
    device->CreateShaderResourceView(texture, &view, slot);
  };

  if (id == 0.0f) {
    writeSlot(nullptr, 1);
    return;
  }
  // A hit doesn't move the entry, so the order is that of loading: after loading 1, 2 and 3 and
  // showing 1 again, loading 4 drops 1.
  for (const PlateCacheEntry& entry : plateCache_) {
    if (entry.id != id) continue;
    plateTexture_ = entry.texture;
    writeSlot(plateTexture_.Get(), entry.mipCount);
    return;
  }

  try {
    const auto start = platform::steadyNow();
    const std::string path = postImagePathById(id);
    std::vector<MipLevel> chain = buildMipChain(loadBackgroundPlate(path));
    // Drops the levels above the limit instead of resizing: an 8192 by 4096 image starts at its
    // second level, 4096 by 2048.
    const std::size_t first = firstLevelWithin(mipChainSizes(chain[0].width, chain[0].height), kPlateSideLimit);
    chain.erase(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(first));
    const auto mips = static_cast<std::uint32_t>(chain.size());

    ComPtr<ID3D12Resource> texture;
    {
      const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(DXGI_FORMAT_R16G16B16A16_FLOAT, chain[0].width,
                                                            chain[0].height, 1, static_cast<std::uint16_t>(mips));
      const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
      throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                    nullptr, IID_PPV_ARGS(texture.ReleaseAndGetAddressOf())),
                    "Background plate allocation");
      vram_accounting::tagResource(device, texture.Get(), host.vramOwner);
      gpu::setObjectName(texture.Get(), "background plate");

      std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints(mips);
      UINT64 total = 0;
      // Direct3D wants each row in the upload buffer aligned to 256 bytes, while the source rows
      // are packed. A texel takes 8 bytes, so a row of 100 pixels has 800 bytes but a pitch of
      // 1024, which is why rows are placed one by one.
      device->GetCopyableFootprints(&desc, 0, mips, 0, footprints.data(), nullptr, nullptr, &total);
      ComPtr<ID3D12Resource> upload;
      host.createBuffer(upload, total, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false, nullptr);
      void* mapped = nullptr;
      throwIfFailed(upload->Map(0, nullptr, &mapped), "Background plate upload map");
      auto* bytes = static_cast<std::uint8_t*>(mapped);
      for (std::uint32_t m = 0; m < mips; ++m) {
        const MipLevel& level = chain[m];
        for (std::uint32_t y = 0; y < level.height; ++y) {
          auto* row = bytes + footprints[m].Offset + static_cast<std::uint64_t>(y) * footprints[m].Footprint.RowPitch;
          const float* source = level.pixels.data() + static_cast<std::size_t>(y) * level.width * 4;
          for (std::uint32_t i = 0; i < level.width * 4; ++i) {
            const std::uint16_t half = plateHalf(source[i]);
            std::memcpy(row + static_cast<std::size_t>(i) * 2, &half, 2);
          }
        }
      }
      upload->Unmap(0, nullptr);
      d3d12::copyFootprintsToTexture(host.list, texture.Get(), upload.Get(), footprints.data(), mips);
      D3D12_RESOURCE_BARRIER barrier{};
      barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
      barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
      // The texture was created as a copy destination, so the copies need no barrier before them.
      // This one moves all mips at once and has to follow the copies before a compute shader reads
      // the plate.
      barrier.Transition = {texture.Get(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COPY_DEST,
                            D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE};
      host.list->ResourceBarrier(1, &barrier);
      // The copy is only recorded here and runs after the submit, so the upload buffer has to
      // outlive this call.
      host.staging->push_back(std::move(upload));
    }

    plateTexture_ = texture;
    plateCache_.insert(plateCache_.begin(), PlateCacheEntry{id, texture, mips});
    if (plateCache_.size() > kPlateCacheSize) plateCache_.pop_back();

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow() - start).count();
    platform::writeLogLine("BACKPLATE " + platform::logSafe(std::filesystem::path(path).filename().string()) +
                           " size=" + platform::formatUInt(chain[0].width) + "x" +
                           platform::formatUInt(chain[0].height) + " mips=" + platform::formatUInt(mips) +
                           " ms=" + platform::formatInt(ms));
    writeSlot(plateTexture_.Get(), mips);
  } catch (const std::exception& e) {
    // A failure above ends with no plate and a null view, so the slot doesn't go on showing the
    // previous plate; plateId_ keeps the failed id.
    plateTexture_.Reset();
    writeSlot(nullptr, 1);
    reportPlateDisabled(id, e.what());
  }
}
