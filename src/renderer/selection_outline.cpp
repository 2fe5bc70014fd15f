/*
 * Copies the rendered image to the present destination and, when a selection is to be outlined,
 * routes it through a buffer on which compute passes run first. select and prepareCamera store the
 * selection and camera rows that recordPresentCopy later combines into one constant block. The
 * mask pass is skipped while that block and the ranges stay the same, whereas the draw pass runs
 * for each outlined copy. If the outline's objects can't be made, unavailable_ is set and the
 * plain copy takes over. Separately, the pick methods hold one pixel at a time in pickPixel_ until
 * an answer or a recorded selection frees it.
 */
#include "renderer/selection_outline.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "documents/lighting_settings.h"
#include "gpu/failure.h"
#include "kernels/camera_lens.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "renderer/process_switches.h"

namespace {
namespace selection_outline_local {

constexpr std::uint64_t kMaxOutlineKernelBytes = 64u << 20;
// Selections with more instances than this in total go without bounds, which spares the
// visibleBounds call.
constexpr std::uint64_t kMaxBoundedSelection = 65536;

// Stores the floats' bit patterns in the first three words of a four-word row. The fourth word is
// left alone for a scalar: row 4 fills words 16 to 18, and word 19 then takes nearClip.
void putRow(OutlineBlock& block, std::size_t row, const std::array<float, 3>& xyz) {
  for (std::size_t i = 0; i < 3; ++i) block[row * 4 + i] = std::bit_cast<std::uint32_t>(xyz[i]);
}

std::array<float, 3> minus(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

}  // namespace selection_outline_local
}  // namespace

// Fills rows 0 to 6 only. Words 3, 7, 11, 15 and 27 stay zero here because outlineBlock puts the
// frame's values there.
OutlineBlock outlineCameraBlock(const OutlineCamera& c) {
  using namespace selection_outline_local;
  OutlineBlock block{};
  putRow(block, 0, c.origin);
  putRow(block, 1, c.originDu);
  putRow(block, 2, c.originDv);
  putRow(block, 3, c.direction);
  putRow(block, 4, c.directionDu);
  block[19] = std::bit_cast<std::uint32_t>(c.nearClip);
  putRow(block, 5, c.directionDv);
  block[23] = std::bit_cast<std::uint32_t>(c.farClip);
  putRow(block, 6, c.forward);
  return block;
}

OutlineBlock outlineBlock(const OutlineBlock& cameraRows, const OutlineFrame& f) {
  using namespace selection_outline_local;
  OutlineBlock block{};
  // The 28 words are camera rows 0 to 6. They must be copied before the frame's words are set,
  // since the copy would put zeros back over words 3, 7, 11, 15 and 27.
  std::copy(cameraRows.begin(), cameraRows.begin() + 28, block.begin());
  block[3] = f.width;
  block[7] = f.height;
  block[11] = f.key;
  block[15] = f.count;
  // Bit 0 says whether rows 7 and 8 hold bounds, and the range count sits from bit 8 up: 3 further
  // ranges with bounds give (3 << 8) | 1 = 769. Without bounds those rows' xyz words stay zero.
  block[27] = (f.furtherRanges << 8) | (f.boundsValid ? 1u : 0u);
  if (f.boundsValid) {
    putRow(block, 7, f.boundsMin);
    putRow(block, 8, f.boundsMax);
  }
  block[31] = std::bit_cast<std::uint32_t>(f.strength);
  block[35] = f.rowPitchPixels;
  // The 8-bit values are only divided by 255; no transfer curve is applied here.
  const std::array<float, 4> colour{232.0f / 255.0f, 125.0f / 255.0f, 13.0f / 255.0f, 1.0f};
  for (std::size_t i = 0; i < 4; ++i) block[36 + i] = std::bit_cast<std::uint32_t>(colour[i]);
  return block;
}

// Both the count in the constant block and the loop in writeOutlineRanges come from this clamp, so
// the count given to the kernels can't exceed the entries written.
std::uint32_t outlineRangesToWrite(std::size_t furtherRanges) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(furtherRanges, kOutlineMaxRanges));
}

void writeOutlineRanges(void* buffer, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  const std::uint32_t n = outlineRangesToWrite(ranges.size());
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t words[2] = {ranges[i].first, ranges[i].second};
    // Entries are packed back to back, and kOutlineRangeBytes must not exceed the 8 bytes of
    // words, or the copy would read past it.
    std::memcpy(out + std::size_t{i} * kOutlineRangeBytes, words, kOutlineRangeBytes);
  }
}

// --- The pick --------------------------------------------------------------------------------------

bool SelectionOutline::takeGpuPick(const GpuPickRequest& request, std::uint32_t outputWidth,
                                   std::uint32_t outputHeight, bool highQualityFrame) {
  // A request turned away here is not marked as taken, so it can still be accepted on a later
  // frame once the earlier pick is answered or the high-quality frame is over.
  if (!request.pending || request.number == gpuPick_.taken || pickPixel_ != kNoPick || highQualityFrame) return false;
  // Marked before the position is tested, so a request outside the client area is also handled
  // just once.
  gpuPick_.taken = request.number;
  if (request.clientWidth > 0 && request.clientHeight > 0 && request.x >= 0 && request.y >= 0 &&
      request.x < request.clientWidth && request.y < request.clientHeight) {
    // Scales from client to output pixels with a 64-bit product: x = 400 in an 800-wide client
    // area and a 1920-wide output gives 960. Because x is below clientWidth, the result stays
    // below outputWidth.
    const auto x = static_cast<std::uint32_t>(std::int64_t{request.x} * outputWidth / request.clientWidth);
    const auto y = static_cast<std::uint32_t>(std::int64_t{request.y} * outputHeight / request.clientHeight);
    gpuPick_.pixelX = x;
    gpuPick_.pixelY = y;
    // Packs x into the low 16 bits and y above them, which needs x below 65536. Pixel (960, 540)
    // becomes 960 + 65536 x 540 = 35390400.
    pickPixel_ = x + 65536u * y;
    return true;
  }
  // A position outside the client area is answered at once as a miss, and pickPixel_ stays free
  // for the next request.
  gpuPick_.hit = false;
  gpuPick_.point = {0.0f, 0.0f, 0.0f};
  gpuPick_.answered = request.number;
  return false;
}

void SelectionOutline::answerGpuPick(bool hit, const std::array<float, 3>& point) {
  gpuPick_.hit = hit;
  gpuPick_.point = point;
  // Answers the number that was taken, not the newest one asked for, so a request made in the
  // meantime still counts as open. Freeing pickPixel_ lets takeGpuPick accept it.
  gpuPick_.answered = gpuPick_.taken;
  pickPixel_ = kNoPick;
}

bool SelectionOutline::recordSelection(const std::array<std::uint32_t, 4>& words, float depth) {
  result_.words = words;
  // An infinite or NaN depth is stored as -1, so readers of the result meet only finite values.
  result_.depth = std::isfinite(depth) ? depth : -1.0f;
  resultValid_ = 1;
  ++selectionCount_;
  pickPixel_ = kNoPick;
  // Tells the caller whether the outline has been given up, the state recordPresentCopy sets when
  // its objects can't be made.
  return unavailable_;
}

// --- The outline -----------------------------------------------------------------------------------

void SelectionOutline::select(std::uint32_t key, std::uint32_t count,
                              std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  key_ = key;
  instanceCount_ = count;
  ranges_ = std::move(ranges);
  // Counts up even when the same ranges are selected again; the next outlined copy then rewrites
  // the range buffer and reruns the mask.
  ++generation_;
}

void SelectionOutline::prepareCamera(const LightingSettings& settings, const std::array<float, 3>& eye,
                                     const std::array<float, 3>& forward, const std::array<float, 3>& right,
                                     const std::array<float, 3>& up, float tanHalfFov, float aspect, bool panorama) {
  using namespace selection_outline_local;
  // For a panorama the old camera rows stay in place, but wanted() refuses to use them while
  // cameraValid_ is false.
  cameraValid_ = !panorama;
  if (panorama) return;
  // Samples the camera at (0, 0), (1, 0) and (0, 1). The differences are the change across the
  // full width and height, so the ray at (u, v) is corner + u x Du + v x Dv, provided cameraBasis
  // is linear in u and v.
  const CameraRay corner = cameraBasis(settings, eye, forward, right, up, tanHalfFov, aspect, 0.0f, 0.0f);
  const CameraRay alongU = cameraBasis(settings, eye, forward, right, up, tanHalfFov, aspect, 1.0f, 0.0f);
  const CameraRay alongV = cameraBasis(settings, eye, forward, right, up, tanHalfFov, aspect, 0.0f, 1.0f);
  OutlineCamera camera;
  camera.origin = corner.origin;
  camera.originDu = minus(alongU.origin, corner.origin);
  camera.originDv = minus(alongV.origin, corner.origin);
  camera.direction = corner.direction;
  camera.directionDu = minus(alongU.direction, corner.direction);
  camera.directionDv = minus(alongV.direction, corner.direction);
  camera.forward = corner.forward;
  // With clipping off, nearClip and farClip keep the defaults of OutlineCamera.
  if (cameraClippingEnabled()) {
    camera.nearClip = settings.clipNear;
    camera.farClip = settings.clipFar;
  }
  cameraRows_ = outlineCameraBlock(camera);
}

// Every condition must hold, or the frame gets the plain copy. A key of 0xFFFFFFFF counts as
// nothing selected, as does an instance count of 0.
bool SelectionOutline::wanted(bool highQualityFrame, bool topLevelsBuilt) const {
  return intensity_ > 0.0f && !unavailable_ && highlight_ && !highQualityFrame && cameraValid_ && key_ != 0xFFFFFFFFu &&
         instanceCount_ > 0 && topLevelsBuilt;
}

void SelectionOutline::loadPipeline(const OutlineCopyContext& context, const std::string& name,
                                    ComPtr<ID3D12PipelineState>& out) {
  using namespace selection_outline_local;
  std::string bytes;
  try {
    bytes = platform::readFile(*context.kernelFolder / name, kMaxOutlineKernelBytes);
  } catch (const std::exception&) {
    // Replaces the read error with a message naming the file, which ends up in the log line
    // recordPresentCopy writes.
    throw std::runtime_error(name + " is missing next to the viewer");
  }
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
  desc.pRootSignature = rootSignature_.Get();
  // Points into bytes without copying, so bytes has to live until the pipeline has been created.
  desc.CS = {bytes.data(), bytes.size()};
  throwIfFailed(context.device->CreateComputePipelineState(&desc, IID_PPV_ARGS(out.ReleaseAndGetAddressOf())),
                "Selection outline pipeline");
}

// The root signature comes first because loadPipeline puts it into both pipeline descriptions. Any
// failure throws, and recordPresentCopy catches it.
void SelectionOutline::createObjects(const OutlineCopyContext& context) {
  D3D12_ROOT_PARAMETER parameters[6]{};
  const D3D12_ROOT_PARAMETER_TYPE kinds[6] = {D3D12_ROOT_PARAMETER_TYPE_SRV, D3D12_ROOT_PARAMETER_TYPE_SRV,
                                              D3D12_ROOT_PARAMETER_TYPE_CBV, D3D12_ROOT_PARAMETER_TYPE_UAV,
                                              D3D12_ROOT_PARAMETER_TYPE_UAV, D3D12_ROOT_PARAMETER_TYPE_SRV};
  // Registers count separately per kind, so the six parameters are t0, t1, b0, u0, u1 and t2. The
  // array position is the root index that recordPresentCopy binds to, so both must change
  // together.
  const UINT registers[6] = {0, 1, 0, 0, 1, 2};
  for (int i = 0; i < 6; ++i) {
    parameters[i].ParameterType = kinds[i];
    parameters[i].Descriptor = {registers[i], 0};
    parameters[i].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  }
  const D3D12_ROOT_SIGNATURE_DESC rootDesc{6, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3DBlob> blob, error;
  throwIfFailed(D3D12SerializeRootSignature(&rootDesc, D3D_ROOT_SIGNATURE_VERSION_1, blob.GetAddressOf(),
                                            error.GetAddressOf()),
                "Selection outline root signature");
  throwIfFailed(context.device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                                    IID_PPV_ARGS(rootSignature_.ReleaseAndGetAddressOf())),
                "Selection outline root");
  loadPipeline(context, "selection-outline-mask.dxil", maskPipeline_);
  loadPipeline(context, "selection-outline-draw.dxil", drawPipeline_);
  context.createBuffer(constants_, kOutlineConstantBytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ,
                       false, "selection outline constants", std::source_location::current());
  context.createBuffer(rangesBuffer_, kOutlineRangesBytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ,
                       false, "selection outline ranges", std::source_location::current());
  // A value generation_ doesn't reach in practice, so the fresh buffer is filled on its first use
  // even if the selection hasn't changed.
  rangesGeneration_ = ~std::uint64_t{0};
}

void SelectionOutline::recordPresentCopy(const OutlineCopyContext& context, ID3D12Resource* destination,
                                         bool forceMask, ID3D12Resource* source) {
  using namespace selection_outline_local;
  ID3D12GraphicsCommandList* list = context.list;
  // Cleared before the early return, so drawn_ is true only when this call recorded an outline.
  drawn_ = false;
  if (!destination || !source) return;

  // Is the outline wanted?
  std::array<ID3D12Resource*, 2> topLevels = context.topLevels();
  bool want = wanted(context.highQualityFrame, topLevels[0] && topLevels[1]);
  if (want) {
    // The scene as the frame shows it; the outline's objects on first use.
    context.recordSceneUpdates();
    // drawPipeline_ stands for the whole set of objects: the catch below resets it if any later
    // step of createObjects fails.
    if (!drawPipeline_) {
      try {
        createObjects(context);
      } catch (const std::exception& e) {
        platform::writeLogLine(std::string("SELECTION OUTLINE unavailable: ") + e.what());
        maskPipeline_.Reset();
        drawPipeline_.Reset();
        // Makes wanted() false from now on, so creation isn't tried and logged again each frame.
        // This frame goes on to the plain copy.
        unavailable_ = true;
        want = false;
      }
    }
  }

  if (want) {
    // Fetched again because the scene updates were recorded after the first look, and the
    // addresses bound below must be the current ones.
    topLevels = context.topLevels();
    // Image copy and mask at the source's size.
    const D3D12_RESOURCE_DESC sourceDesc = source->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
    UINT64 total = 0;
    context.device->GetCopyableFootprints(&sourceDesc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
    // Remade whenever the byte total differs, smaller or larger, whereas the mask buffer is
    // replaced only when it is too small.
    if (!imageCopy_ || imageCopyBytes_ != total) {
      context.createBuffer(imageCopy_, total, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                           "selection outline image copy", std::source_location::current());
      imageCopyBytes_ = total;
      maskValid_ = false;
    }
    // Four bytes per output pixel: 1920 x 1080 needs 8294400 bytes.
    const std::uint64_t maskBytes = std::uint64_t{context.outputWidth} * context.outputHeight * 4;
    if (!mask_ || mask_->GetDesc().Width < maskBytes) {
      context.createBuffer(mask_, maskBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                           "selection outline mask", std::source_location::current());
      maskValid_ = false;
    }

    // The block and the selection list.
    OutlineFrame frame;
    frame.width = context.outputWidth;
    frame.height = context.outputHeight;
    frame.key = key_;
    frame.count = instanceCount_;
    frame.furtherRanges = outlineRangesToWrite(ranges_.size());
    // Direct3D 12 aligns buffer rows to 256 bytes, so the pitch can exceed the width. With 4-byte
    // pixels, 1900 pixels take 7600 bytes, padded to 7680, which is a pitch of 1920 pixels.
    frame.rowPitchPixels = footprint.Footprint.RowPitch / 4;
    // The list for the bounds starts with the main key and count, which the range buffer leaves
    // out because they travel in the constant block. It also keeps ranges beyond the buffer's
    // limit.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> selected{{key_, instanceCount_}};
    selected.insert(selected.end(), ranges_.begin(), ranges_.end());
    std::uint64_t totalInstances = 0;
    for (const auto& range : selected) totalInstances += range.second;

    // The further ranges, at most as many as the buffer holds.
    bool rangesChanged = false;
    if (rangesGeneration_ != generation_) {
      void* mapped = nullptr;
      throwIfFailed(rangesBuffer_->Map(0, nullptr, &mapped), "Selection outline ranges");
      writeOutlineRanges(mapped, ranges_);
      rangesBuffer_->Unmap(0, nullptr);
      rangesGeneration_ = generation_;
      // Needed beside the block comparison, since the block carries only the number of ranges:
      // swapping one range for another would otherwise leave the old mask in use.
      rangesChanged = true;
    }

    // Bounds of the visible selected instances.
    std::array<float, 3> lo{}, hi{};
    if (totalInstances <= kMaxBoundedSelection && context.visibleBounds(selected, lo, hi)) {
      for (int i = 0; i < 3; ++i) {
        // Pads each side by a thousandth of the extent, and by at least 0.001: an extent of 50
        // gives 0.05, while a flat one of 0 gives 0.001, so the box has thickness on every axis.
        const float pad = std::max(hi[i] - lo[i], 1.0f) * 0.001f;
        frame.boundsMin[i] = lo[i] - pad;
        frame.boundsMax[i] = hi[i] + pad;
      }
      frame.boundsValid = true;
    }

    // Built once before the strength is set, so lastBlock_ doesn't depend on intensity_ and a
    // fading outline reuses its mask. A scene change that shows in neither the block nor the
    // ranges needs forceMask from the caller.
    OutlineBlock block = outlineBlock(cameraRows_, frame);
    const bool maskNeeded = forceMask || !maskValid_ || rangesChanged || block != lastBlock_;
    lastBlock_ = block;
    frame.strength = intensity_ * 0.9f;
    // The second build differs only in the strength word, and this is the version the kernels
    // read.
    block = outlineBlock(cameraRows_, frame);
    void* mapped = nullptr;
    throwIfFailed(constants_->Map(0, nullptr, &mapped), "Selection outline constants");
    std::memcpy(mapped, block.data(), sizeof(block));
    constants_->Unmap(0, nullptr);

    list->SetComputeRootSignature(rootSignature_.Get());
    list->SetComputeRootShaderResourceView(0, topLevels[0]->GetGPUVirtualAddress());
    list->SetComputeRootShaderResourceView(1, topLevels[1]->GetGPUVirtualAddress());
    list->SetComputeRootConstantBufferView(2, constants_->GetGPUVirtualAddress());
    list->SetComputeRootUnorderedAccessView(3, mask_->GetGPUVirtualAddress());
    list->SetComputeRootUnorderedAccessView(4, imageCopy_->GetGPUVirtualAddress());
    list->SetComputeRootShaderResourceView(5, rangesBuffer_->GetGPUVirtualAddress());
    // Rounds up to whole groups of 8 pixels: a width of 1900 gives 238 groups, which cover 1904
    // pixels.
    const UINT groupsX = (context.outputWidth + 7) / 8, groupsY = (context.outputHeight + 7) / 8;
    if (maskNeeded) {
      list->SetPipelineState(maskPipeline_.Get());
      list->Dispatch(groupsX, groupsY, 1);
      maskValid_ = true;
    }
    // Makes the draw dispatch wait for the mask's writes; both passes use the buffer as a UAV, so
    // no state transition would order them.
    d3d12::uavBarrier(list, mask_.Get());

    // The source into the image copy, then the outline onto it.
    const D3D12_TEXTURE_COPY_LOCATION copyAsBuffer = d3d12::placedCopyLocation(imageCopy_.Get(), footprint);
    const D3D12_TEXTURE_COPY_LOCATION sourceTexture = d3d12::firstSubresourceLocation(source);
    // The source must arrive in the UNORDERED_ACCESS state; both this path and the plain copy
    // return it to that state.
    d3d12::transition(list, source, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    d3d12::transition(list, imageCopy_.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
    list->CopyTextureRegion(&copyAsBuffer, 0, 0, 0, &sourceTexture, nullptr);
    d3d12::transition(list, imageCopy_.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    d3d12::transition(list, source, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    // Changing the pipeline keeps the root signature and the bindings made above, so the draw pass
    // needs no new ones.
    list->SetPipelineState(drawPipeline_.Get());
    list->Dispatch(groupsX, groupsY, 1);
    d3d12::uavBarrier(list, imageCopy_.Get());

    // The image copy into the destination.
    const D3D12_TEXTURE_COPY_LOCATION destinationTexture = d3d12::firstSubresourceLocation(destination);
    d3d12::transition(list, imageCopy_.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    // COMMON is the same state as PRESENT in Direct3D 12, so a swap chain buffer can be passed in
    // and presented afterwards.
    d3d12::transition(list, destination, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_DEST);
    list->CopyTextureRegion(&destinationTexture, 0, 0, 0, &copyAsBuffer, nullptr);
    d3d12::transition(list, destination, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COMMON);
    d3d12::transition(list, imageCopy_.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    drawn_ = true;
    // Remembers the intensity and selection this copy was recorded with, as select may change the
    // current ones before the next copy.
    intensityDrawn_ = intensity_;
    drawnKey_ = key_;
    drawnCount_ = instanceCount_;
    drawnGeneration_ = generation_;
    return;
  }

  // The plain copy.
  d3d12::transition(list, source, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  d3d12::transition(list, destination, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_DEST);
  // CopyResource copies the whole resource and needs both textures to have the same size and
  // compatible formats.
  list->CopyResource(destination, source);
  d3d12::transition(list, destination, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COMMON);
  d3d12::transition(list, source, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  // Only the intensity is set back; drawnKey_, drawnCount_ and drawnGeneration_ still describe the
  // last outlined copy.
  intensityDrawn_ = 0.0f;
}
