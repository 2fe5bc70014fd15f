// The renderer's section cuts: the project's clipper list and the extra clipper, the restart when the
// effective list changes, the clip kernels and the clip log lines.

#include <algorithm>

#include "platform/log_line.h"
#include "renderer/clip_constants.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_clippers_local {

// The extra clipper takes the place after at most seven project clippers and applies to every instance.
constexpr std::size_t kClippersBeforeExtra = 7;

}  // namespace renderer_clippers_local
}  // namespace

std::vector<Clipper> Renderer::effectiveClippers() const {
  std::vector<Clipper> list = clippers_;
  if (extraClipper_.present) {
    if (list.size() > renderer_clippers_local::kClippersBeforeExtra) list.resize(renderer_clippers_local::kClippersBeforeExtra);
    Clipper extra = extraClipper_;
    extra.listMode = ClipperListMode::every;
    extra.instances.clear();
    list.push_back(std::move(extra));
  }
  return list;
}

void Renderer::setClippers(const std::vector<Clipper>& clippers, bool loadNow) {
  if (clippers == clippers_) return;
  std::vector<Clipper> before = effectiveClippers();
  clippers_ = clippers;
  applyClipChange(before, loadNow);
}

void Renderer::setExtraClipper(const Clipper& clipper) {
  if (clipper == extraClipper_) return;
  std::vector<Clipper> before = effectiveClippers();
  extraClipper_ = clipper;
  applyClipChange(before, false);
}

void Renderer::loadClipKernelsIfActive() {
  if (clippersActive(effectiveClippers())) clipKernelsLoaded_ = ensureClipperKernels(true);
}

void Renderer::applyClipChange(const std::vector<Clipper>& before, bool loadNow) {
  const std::vector<Clipper> after = effectiveClippers();
  const bool active = clippersActive(after);
  bool changed = clippersActive(before) != active;
  for (std::size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
    if (i >= before.size() || i >= after.size()) {
      changed = true;
      continue;
    }
    const std::uint32_t flags = clipperFlags(after[i]);
    // An active clipper always counts, also when only its origin, normal or colour moved.
    if (clipperFlags(before[i]) != flags || flags != 0) changed = true;
  }
  if (changed) {
    accumulation_.dropHistory();
    viewportDenoiser_->requestHistoryReset();
  }
  if (active) clipKernelsLoaded_ = ensureClipperKernels(loadNow);
  if (after.empty()) {
    platform::writeLogLine("CLIPPER slot=-1 none");
    return;
  }
  for (std::size_t i = 0; i < after.size(); ++i) platform::writeLogLine(clipperLogLine(i, after[i]));
}
