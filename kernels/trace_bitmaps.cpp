/*
 * Reads a bitmap through its residency word: the texture down to the finest resident level, else
 * the mean colour or zero. The residency words are required, while the mean and feedback buffers
 * are optional. sample() is const but still writes the wanted level to the feedback words.
 */
#include "kernels/trace_bitmaps.h"

#include <algorithm>
#include <cmath>

#include "kernels/bindings.h"
#include "kernels/trace_streaming.h"

namespace kernels::trace {

Bitmaps::Bitmaps(const DispatchContext& ctx) : ctx_(&ctx) {
  if (!ctx.bound(kBitmapResidencyReg)) return;
  residency_ = ctx.buffer<std::uint32_t>(kBitmapResidencyReg);
  if (ctx.bound(kBitmapMeanReg)) mean_ = ctx.buffer<Rgba>(kBitmapMeanReg);
  if (ctx.bound(kBitmapFeedbackReg)) feedback_ = ctx.atomics(kBitmapFeedbackReg);
  on_ = residency_.size() > 0;
}

Rgba Bitmaps::sample(std::uint32_t handle, float u, float v, const UvFootprint& fp, const SamplerState& s) const {
  if (!on_ || handle == 0 || handle >= kBitmapHandles || handle >= residency_.size()) return {0, 0, 0, 0};
  const std::uint32_t word = residency_.load(handle);
  if (word & kBitmapNone) return {0, 0, 0, 0};
  const std::uint32_t finest = word & kBitmapLevelBits;
  float wanted = INFINITY;
  Rgba value{0, 0, 0, 0};
  const TextureArrayView view =
      finest == kBitmapNoLevel ? TextureArrayView{} : ctx_->textureArray(t(handle, kBitmapSpace));
  if (view.usable()) {
    value = sampleFootprint(view, 0, u, v, fp, s, finest, &wanted);
  } else if ((word & kBitmapMeanKnown) && handle < mean_.size()) {
    value = mean_.load(handle);  // nothing to read yet, and no texture to want levels of
  }
  // wanted starts infinite and only sampleFootprint can change it, so the mean colour and zero
  // paths record nothing.
  if (std::isfinite(wanted) && feedback_.usable() && handle < feedback_.size()) {
    // A wanted level of 2.7 records 2; a negative one becomes 0 before the unsigned cast, which
    // could not hold it.
    const auto level = static_cast<std::uint32_t>(
        std::clamp(std::floor(wanted), 0.0f, static_cast<float>(kBitmapLargestWantedLevel)));
    recordWantedLevel(feedback_, handle, level);
  }
  return value;
}

}  // namespace kernels::trace
