/*
 * Keeps the kernel and fog state that outlives a frame, and reports changes by comparing new
 * values with the stored ones. In a frame, begin sets both kernels and later use calls replace
 * them. For the fog pass, prepare comes first, then the new buffer if prepare asked for one, then
 * decideReuse, and finishStep last, since it overwrites the flag decideReuse reads.
 */
#include "renderer/kernel_choice.h"

void KernelChoice::begin(ID3D12PipelineState* primary, ID3D12PipelineState* delta) {
  primary_ = primary;
  delta_ = delta;
}

void KernelChoice::use(const KernelFamilySlot& slot) {
  primary_ = slot.main.Get();
  if (slot.delta) delta_ = slot.delta.Get();
}

void KernelChoice::use(ID3D12PipelineState* primary, ID3D12PipelineState* delta) {
  primary_ = primary;
  if (delta) delta_ = delta;
}

bool KernelChoice::turnFamily(Family family, bool on) {
  bool& current = families_[static_cast<std::size_t>(family)];
  if (current == on) return false;
  current = on;
  return true;
}

void KernelChoice::useCoreVariant(std::int32_t variant, const KernelFamilySlot& slot) {
  use(slot);
  coreVariant_ = variant;
}

bool KernelChoice::alternateRegularFrame() {
  ++alternateCounter_;
  return (alternateCounter_ & 1u) != 0;
}

bool KernelChoice::choiceWordChanged(std::uint32_t word) {
  // Bit 31 is masked out: a word differing there alone is no change and is not stored.
  if (((word ^ kernelLogWord_) & 0x7FFFFFFFu) == 0) return false;
  kernelLogWord_ = word;
  return true;
}

bool KernelChoice::turnHmr(bool on) {
  if (on == hmrOn_) return false;
  hmrOn_ = on;
  return true;
}

void KernelChoice::noteHqBandRowCost(double perRow) {
  // A stored cost of zero or NaN is replaced outright. From 10, a band of 20 gives 20, a band of 5
  // gives 0.3 * 5 + 0.7 * 10 = 8.5.
  hqRowMs_ = !(hqRowMs_ > 0.0) || perRow > hqRowMs_ ? perRow : 0.3 * perRow + 0.7 * hqRowMs_;
}

bool KernelChoice::hqBandLineDue(bool rowCostKnown, double worstBandMs) {
  if (!(worstBandMs > 1000.0 || !rowCostKnown || hqBandLogCount_ < 8)) return false;
  if (rowCostKnown) ++hqBandLogCount_;
  return true;
}

bool FogPass::prepare(const FogPassSettings& record, std::uint32_t pathDepth, std::array<std::uint32_t, 2> traceSize) {
  working_ = record;
  if (working_.depth == 0) working_.depth = pathDepth;
  const std::uint32_t tw = traceSize[0] > 1 ? traceSize[0] : 1, th = traceSize[1] > 1 ? traceSize[1] : 1;
  const std::uint32_t block = 1u << working_.blockExponent, coarse = 1u << working_.coarseExponent;
  // Rounds up so that a partial block still gets a cell: width 1921 with blocks of 8 gives 241.
  const std::array<std::uint32_t, 4> grids{(tw + block - 1) / block, (th + block - 1) / block,
                                           (tw + coarse - 1) / coarse, (th + coarse - 1) / coarse};
  if (grids == grids_ && inscatter_) return false;
  grids_ = grids;
  inscatter_.Reset();
  // A new buffer holds no in-scatter of the frame before, so decideReuse must refuse it.
  previous_ = false;
  return true;
}

std::uint64_t FogPass::inscatterCells() const {
  return std::uint64_t{grids_[0]} * grids_[1] + std::uint64_t{grids_[2]} * grids_[3];
}

void FogPass::decideReuse(bool unchanged) {
  reuse_ = previous_ && unchanged;
  parity_ = !parity_;
}
