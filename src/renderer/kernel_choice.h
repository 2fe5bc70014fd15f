#pragma once

// The frame's kernel choice: which path-tracing kernels trace this frame, what the frames before chose
// (so that a change restarts the accumulation or writes its log line), the cost of the high-quality
// bands, and the state of the separate fog pass (FogPass).
//
// Owns: the frame's primary and delta kernels (not owning: the kernel sets own them), the families the
// frame before traced with (fog, section plane, caustics), the logged choice word, the alternate-frame
// counter, the feature-reduced variant in use, the material-record twins' state, the measured time per
// row of a high-quality trace with its log count, and the texture pre-pass counter.
//
// Threads: the UI (render) thread alone, from the frame.
//
// Guarantees: the primary and delta kernels are those of the last family used this frame (a family
// without a delta kernel keeps the delta of the one before); turnFamily and turnHmr report a change
// from the frame before exactly once; the choice word is logged only when it changes outside an
// alternate regular frame.

#include <array>
#include <cstdint>
#include <utility>

#include "platform/d3d12/d3d12.h"
#include "renderer/kernel_family_slot.h"
#include "renderer/renderer_switches.h"

class KernelChoice {
 public:
  // The families a change of which restarts the accumulation.
  enum class Family { fog, clip, caustics };

  // The frame starts with the scene's main and delta kernels and no feature-reduced variant.
  void begin(ID3D12PipelineState* primary, ID3D12PipelineState* delta);
  // The family's kernels trace the frame (its delta when it has one).
  void use(const KernelFamilySlot& slot);
  // Explicit kernels (the twins); a null delta keeps the current one.
  void use(ID3D12PipelineState* primary, ID3D12PipelineState* delta);
  ID3D12PipelineState* primaryKernel() const { return primary_; }
  ID3D12PipelineState* deltaKernel() const { return delta_; }

  // Records whether the family traces this frame: true when that differs from the frame before.
  bool turnFamily(Family family, bool on);
  bool familyOn(Family family) const { return families_[static_cast<std::size_t>(family)]; }

  // The feature-reduced variant of the frame (-1: the regular kernels), with its slot's kernels.
  void clearCoreVariant() { coreVariant_ = -1; }
  void useCoreVariant(std::int32_t variant, const KernelFamilySlot& slot);
  std::int32_t coreVariant() const { return coreVariant_; }
  // Counts a frame under the alternate switch: true on the frames that trace the regular kernels.
  bool alternateRegularFrame();
  // True (and the word kept) when the choice word differs from the logged one in bits 0 to 30.
  bool choiceWordChanged(std::uint32_t word);

  // The material-record twins: whether the scene wants them and whether they trace; turnHmr is true
  // when that changed.
  bool hmrWanted() const { return hmrWanted_; }
  bool turnHmr(bool on);

  // The smoothed time per row of a high-quality trace (0 unknown).
  double hqRowMs() const { return hqRowMs_; }
  void forgetHqRowCost() { hqRowMs_ = 0.0; }
  // A whole trace's time per row; a band's, which a higher one replaces and a lower one is blended with.
  void noteHqRowCost(double perRow) { hqRowMs_ = perRow; }
  void noteHqBandRowCost(double perRow);
  // Whether the bands of a trace are logged: a slow band, an unknown row cost, or the first eight with a
  // known cost.
  bool hqBandLineDue(bool rowCostKnown, double worstBandMs);

  // The index of the next texture pre-pass trace.
  std::uint32_t takePrepassIndex() { return prepassCounter_++; }

 private:
  ID3D12PipelineState* primary_ = nullptr;  // this frame's choice (not owning)
  ID3D12PipelineState* delta_ = nullptr;
  std::array<bool, 3> families_{};
  std::uint32_t kernelLogWord_ = 0;
  std::uint32_t alternateCounter_ = 0;
  std::int32_t coreVariant_ = -1;
  bool hmrWanted_ = false;
  bool hmrOn_ = false;
  double hqRowMs_ = 0.0;
  std::uint32_t hqBandLogCount_ = 0;
  std::uint32_t prepassCounter_ = 0;
};

// The separate fog pass: its in-scatter buffer over the fine and coarse grids of the trace, and whether
// a frame may reuse the in-scatter of the frame before.
//
// Threads: the UI (render) thread alone, from the frame.
//
// Guarantees: the buffer, when present, was made for the current grids; a frame reuses the in-scatter
// only when the frame before ran the pass with the same buffer; the parity flips every frame that runs
// the pass.
class FogPass {
 public:
  // The pass runs this frame or not.
  void setRunning(bool on) { on_ = on; }
  // For a frame that runs it: the working record (a depth of 0 becomes the frame's path depth) and the
  // grids of the trace size. True when the buffer must be made for new grids (the old one is released).
  bool prepare(const FogPassSettings& record, std::uint32_t pathDepth, std::array<std::uint32_t, 2> traceSize);
  // The buffer made after prepare, one cell for each cell of the two grids.
  void adoptInscatterBuffer(ComPtr<ID3D12Resource> buffer) { inscatter_ = std::move(buffer); }
  std::uint64_t inscatterCells() const;
  // The frame reuses the in-scatter of the one before when that ran the pass and nothing changed; the
  // parity flips.
  void decideReuse(bool unchanged);
  // The end of the frame's step.
  void finishStep() { previous_ = on_; }

  bool running() const { return on_; }
  bool reuse() const { return reuse_; }
  bool parity() const { return parity_; }
  const FogPassSettings& working() const { return working_; }
  const std::array<std::uint32_t, 4>& grids() const { return grids_; }  // fine x, y, coarse x, y
  ID3D12Resource* inscatterBuffer() const { return inscatter_.Get(); }

 private:
  FogPassSettings working_;
  bool on_ = false;
  bool previous_ = false;
  bool reuse_ = false;
  bool parity_ = false;
  std::array<std::uint32_t, 4> grids_{};
  ComPtr<ID3D12Resource> inscatter_;
};
