#pragma once

// The selection of the view: the pick a frame reads back (a selection pick or the GPU pick of the
// navigation code), the selection result, and the orange outline drawn around the selected instances
// on the present copy of a frame; with the outline's constant block and ranges buffer as the two
// outline kernels read them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "renderer/gpu_pick.h"

struct LightingSettings;

// Ten rows of four 32-bit words (160 bytes).
using OutlineBlock = std::array<std::uint32_t, 40>;

inline constexpr std::size_t kOutlineConstantBytes = 256;
inline constexpr std::uint32_t kOutlineMaxRanges = 4096;
inline constexpr std::size_t kOutlineRangeBytes = 8;
inline constexpr std::size_t kOutlineRangesBytes = kOutlineMaxRanges * kOutlineRangeBytes;

// The ray origin and direction at the screen corner (0,0) and their changes per unit of u and v,
// the camera's forward axis and the clip distances (0 when camera clipping is off).
struct OutlineCamera {
  std::array<float, 3> origin{}, originDu{}, originDv{};
  std::array<float, 3> direction{}, directionDu{}, directionDv{};
  std::array<float, 3> forward{};
  float nearClip = 0.0f, farClip = 0.0f;
};
// The camera rows of the block (words 0 to 27; the rest zero).
OutlineBlock outlineCameraBlock(const OutlineCamera& camera);

struct OutlineFrame {
  std::uint32_t width = 0, height = 0;
  std::uint32_t key = 0xFFFFFFFFu, count = 0;
  std::uint32_t furtherRanges = 0;  // already capped, see outlineRangesToWrite
  bool boundsValid = false;
  std::array<float, 3> boundsMin{}, boundsMax{};
  float strength = 0.0f;  // intensity x 0.9
  std::uint32_t rowPitchPixels = 0;
};
// The whole block: the camera rows with the frame's words, flags (bit 0 bounds valid, bits 8 and up
// the number of further ranges), bounds, strength, row pitch and the orange outline colour.
OutlineBlock outlineBlock(const OutlineBlock& cameraRows, const OutlineFrame& frame);

// How many of the further ranges go into the ranges buffer: all of them, at most the 4,096 it holds.
std::uint32_t outlineRangesToWrite(std::size_t furtherRanges);
// Writes those ranges (first key, count) from offset 0 of the buffer of kOutlineRangesBytes bytes.
void writeOutlineRanges(void* buffer, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges);

// The object words and depth a pick read back; words[0] is the object id (0xFFFFFFFF: nothing).
struct SelectionResult {
  std::array<std::uint32_t, 4> words{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  float depth = -1.0f;
};

// What the outline's present copy needs of the renderer.
struct OutlineCopyContext {
  ID3D12Device* device = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;  // the copy, the kernels and the transitions go on it
  const std::filesystem::path* kernelFolder = nullptr;
  std::uint32_t outputWidth = 0, outputHeight = 0;
  bool highQualityFrame = false;
  // The scene's two top levels (static, dynamic) as they are now; null when not built.
  std::function<std::array<ID3D12Resource*, 2>()> topLevels;
  // Records the scene's live changes, so that the outline sees the scene as the frame shows it.
  std::function<void()> recordSceneUpdates;
  // A committed buffer made as the renderer's own (accounted and named).
  std::function<void(ComPtr<ID3D12Resource>&, std::uint64_t, D3D12_HEAP_TYPE, D3D12_RESOURCE_STATES, bool,
                     const char*, std::source_location)>
      createBuffer;
  // The bounds of the visible instances of the ranges (first instance, count); false when there are none.
  std::function<bool(const std::vector<std::pair<std::uint32_t, std::uint32_t>>&, std::array<float, 3>&,
                     std::array<float, 3>&)>
      visibleBounds;
};

// Owns the selection of the view: the pick in flight (in output pixels), the last selection result and
// how many there were, the answer to the navigation code's GPU pick, the selection the outline shows
// (a key, its count, further ranges and their generation), the outline's intensity and switch, its
// camera rows for the frame, what it drew last, and its GPU objects (root signature, the mask and draw
// pipelines, the constant, ranges and mask buffers and the image copy).
//
// Threads: the thread that draws; no locks.
//
// Guarantees: at most one pick is in flight, and a frame that reads it back ends it; a GPU pick request
// is taken once (by its number) and answered by the frame that takes it; the selection's generation
// advances with every new selection, so the ranges buffer is rewritten only when it changed; once the
// outline's objects fail to load the outline stays unavailable (the trace kernels then highlight the
// selected object) and the copy is plain.
class SelectionOutline {
 public:
  static constexpr std::uint32_t kNoPick = 0xFFFFFFFFu;

  // --- The pick ----------------------------------------------------------------------------------
  // The pick in flight in output pixels, x + 65536 y; kNoPick when none.
  std::uint32_t pickPixel() const { return pickPixel_; }
  bool pickPending() const { return pickPixel_ != kNoPick; }
  // A selection pick of the output pixel x + 65536 y, read back by the next frame.
  void requestPick(std::uint32_t pixel) { pickPixel_ = pixel; }
  // At the start of a frame of outputWidth x outputHeight: takes the navigation code's pending request
  // when no pick is in flight and the frame is not a high-quality still. A pixel inside the client area
  // is mapped to the output and picked by the frame (true: a navigation-pick frame); any other is
  // answered at once with no hit.
  bool takeGpuPick(const GpuPickRequest& request, std::uint32_t outputWidth, std::uint32_t outputHeight,
                   bool highQualityFrame);
  // The read-back of a navigation-pick frame: its answer; the pick ends.
  void answerGpuPick(bool hit, const std::array<float, 3>& point);
  // The read-back of a selection pick: the words and depth (a depth that is not finite is kept as -1)
  // become the selection result; the pick ends. True when the trace kernels draw the highlight (the
  // outline is unavailable), so the next frame must restart.
  bool recordSelection(const std::array<std::uint32_t, 4>& words, float depth);
  const GpuPickResult& gpuPick() const { return gpuPick_; }
  const SelectionResult& result() const { return result_; }
  std::uint32_t resultValid() const { return resultValid_; }
  std::uint64_t selectionCount() const { return selectionCount_; }

  // --- The outline -------------------------------------------------------------------------------
  // The selection to outline: the instances key .. key + count - 1 and further ranges (first, count);
  // key 0xFFFFFFFF outlines nothing.
  void select(std::uint32_t key, std::uint32_t count, std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges);
  void setHighlight(bool on) { highlight_ = on; }
  void setIntensity(float intensity) { intensity_ = intensity; }
  bool unavailable() const { return unavailable_; }
  // The outline's camera rows for the frame (none in a panorama).
  void prepareCamera(const LightingSettings& settings, const std::array<float, 3>& eye,
                     const std::array<float, 3>& forward, const std::array<float, 3>& right,
                     const std::array<float, 3>& up, float tanHalfFov, float aspect, bool panorama);
  // The outline is wanted on the present copy of this frame.
  bool wanted(bool highQualityFrame, bool topLevelsBuilt) const;
  // Records the copy of the finished image (source, in unordered access) into the destination (in
  // COMMON), with the outline drawn on an image copy when it is wanted; both resources are back in
  // their states afterwards. Loads the outline's objects on first use; a failure is logged ("SELECTION
  // OUTLINE unavailable: ...") and leaves the outline unavailable.
  void recordPresentCopy(const OutlineCopyContext& context, ID3D12Resource* destination, bool forceMask,
                         ID3D12Resource* source);
  // The last present copy drew the outline, and at what intensity (0 after a plain copy).
  bool drawn() const { return drawn_; }
  float intensityDrawn() const { return intensityDrawn_; }

 private:
  // The root signature, both pipelines and the two upload buffers; throws on a failure.
  void createObjects(const OutlineCopyContext& context);
  // A compute pipeline on the root signature from the kernel file of that name; throws "<name> is
  // missing next to the viewer" when the file cannot be read.
  void loadPipeline(const OutlineCopyContext& context, const std::string& name, ComPtr<ID3D12PipelineState>& out);

  std::uint32_t pickPixel_ = kNoPick;
  GpuPickResult gpuPick_;
  SelectionResult result_;
  std::uint32_t resultValid_ = 1;
  std::uint64_t selectionCount_ = 0;
  bool unavailable_ = false;

  std::uint32_t key_ = 0xFFFFFFFFu;
  std::uint32_t instanceCount_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
  std::uint64_t generation_ = 0;
  bool highlight_ = true;
  float intensity_ = 0.0f;

  bool cameraValid_ = false;
  OutlineBlock cameraRows_{};
  bool maskValid_ = false;
  OutlineBlock lastBlock_{};
  std::uint64_t rangesGeneration_ = ~std::uint64_t{0};
  bool drawn_ = false;
  float intensityDrawn_ = 0.0f;
  std::uint32_t drawnKey_ = 0xFFFFFFFFu;
  std::uint32_t drawnCount_ = 0;
  std::uint64_t drawnGeneration_ = 0;

  ComPtr<ID3D12RootSignature> rootSignature_;
  ComPtr<ID3D12PipelineState> maskPipeline_;
  ComPtr<ID3D12PipelineState> drawPipeline_;
  ComPtr<ID3D12Resource> constants_;
  ComPtr<ID3D12Resource> rangesBuffer_;
  ComPtr<ID3D12Resource> mask_;
  ComPtr<ID3D12Resource> imageCopy_;
  std::uint64_t imageCopyBytes_ = 0;
};
