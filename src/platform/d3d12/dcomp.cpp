// Composition objects of the CPU device. Visuals and effect groups keep their properties as set;
// Commit copies the tree of every target of the device into the committed placements, which the
// presents of composition swap chains then follow.

#include <map>
#include <mutex>
#include <set>

#include "platform/d3d12/cpu_device.h"
#include "platform/d3d12/presentation_internal.h"
#include "platform/ui_window_calls.h"

namespace platform::cpu_device {

namespace {
namespace dcomp_local {

// One lock for all devices, guarding the maps below and the properties of every visual, effect
// group and target. It is not recursive, so code marked "Under gMutex" must not lock it again.
std::mutex gMutex;
std::set<HWND> gComposedWindows;  // windows that have a target
// The state of one window's root visual as of the last Commit. The content pointer holds no
// reference and is only compared by address, never followed.
struct Committed {
  const IUnknown* content = nullptr;
  CompositionPlacement placement;
};
// Written by Commit and by a target's destructor; a window without an entry shows no committed
// content.
std::map<HWND, Committed> gCommitted;
std::map<HWND, PresentSink> gSinks;
// Grows with each Commit on any device, even one that has no targets.
std::uint64_t gCommits = 0;

class EffectGroup final : public ComObject<IDCompositionEffectGroup, IDCompositionEffect, IDCompositionEffectGroup> {
 public:
  HRESULT SetOpacity(float opacity) override {
    // The test is written as a negated range so that NaN, which fails both comparisons, is
    // rejected as well.
    if (!(opacity >= 0.0f && opacity <= 1.0f)) return E_INVALIDARG;
    std::lock_guard lock(gMutex);
    opacity_ = opacity;
    return S_OK;
  }
  float opacity() const { return opacity_; }  // under gMutex

 private:
  float opacity_ = 1.0f;
};

class Visual final : public ComObject<IDCompositionVisual, IDCompositionVisual> {
 public:
  // Drops the references taken by SetContent and SetEffect. No lock is taken here, because Target
  // releases its root while it already holds gMutex.
  ~Visual() override {
    if (content_) content_->Release();
    if (effect_) effect_->Release();
  }
  HRESULT SetTransform(const D2D_MATRIX_3X2_F& matrix) override {
    std::lock_guard lock(gMutex);
    transform_ = matrix;
    return S_OK;
  }
  HRESULT SetClip(const D2D_RECT_F& rect) override {
    std::lock_guard lock(gMutex);
    clipped_ = true;
    clip_ = rect;
    return S_OK;
  }
  HRESULT SetContent(IUnknown* content) override {
    // The new content gains its reference before the old one loses its own, so setting the same
    // object again cannot destroy it in between.
    if (content) content->AddRef();
    std::lock_guard lock(gMutex);
    if (content_) content_->Release();
    content_ = content;
    return S_OK;
  }
  HRESULT SetEffect(IDCompositionEffect* effect) override {
    // Only effect groups of this implementation are accepted, since snapshot reads their opacity
    // directly. Another effect fails and leaves the current one in place; null removes the effect,
    // which makes the opacity 1 again.
    EffectGroup* group = effect ? dynamic_cast<EffectGroup*>(effect) : nullptr;
    if (effect && !group) return E_INVALIDARG;
    if (group) group->AddRef();
    std::lock_guard lock(gMutex);
    if (effect_) effect_->Release();
    effect_ = group;
    return S_OK;
  }
  HRESULT SetBitmapInterpolationMode(DCOMPOSITION_BITMAP_INTERPOLATION_MODE mode) override {
    if (mode > DCOMPOSITION_BITMAP_INTERPOLATION_MODE_LINEAR) return E_INVALIDARG;
    std::lock_guard lock(gMutex);
    interpolation_ = mode;
    return S_OK;
  }

  // Under gMutex.
  Committed snapshot(HWND window) const {
    // Copies values rather than pointing at the visual, so property changes made after a Commit
    // stay invisible until the next one.
    Committed c;
    c.content = content_;
    c.placement.window = window;
    c.placement.transform = transform_;
    c.placement.clipped = clipped_;
    c.placement.clip = clip_;
    c.placement.opacity = effect_ ? effect_->opacity() : 1.0f;
    c.placement.interpolation = interpolation_;
    return c;
  }

 private:
  IUnknown* content_ = nullptr;
  EffectGroup* effect_ = nullptr;
  D2D_MATRIX_3X2_F transform_{1, 0, 0, 1, 0, 0};
  // While false, clip_ has no meaning; the first SetClip turns it on, and an empty rectangle is
  // then still a clip.
  bool clipped_ = false;
  D2D_RECT_F clip_{0, 0, 0, 0};
  DCOMPOSITION_BITMAP_INTERPOLATION_MODE interpolation_ = DCOMPOSITION_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR;
};

class CompositionDevice;

// A target keeps its device alive; the device knows its live targets for Commit.
class Target final : public ComObject<IDCompositionTarget, IDCompositionTarget> {
 public:
  Target(HWND window, CompositionDevice* device);
  ~Target() override;
  HRESULT SetRoot(IDCompositionVisual* visual) override {
    // The cast admits only visuals made here, because commit calls snapshot, which is not part of
    // the interface.
    Visual* v = visual ? dynamic_cast<Visual*>(visual) : nullptr;
    if (visual && !v) return E_INVALIDARG;
    if (v) v->AddRef();
    std::lock_guard lock(gMutex);
    if (root_) root_->Release();
    root_ = v;
    return S_OK;
  }
  // Under gMutex.
  void commit() {
    // A target without a root removes its window's entry, so clearing the root takes effect at
    // Commit like any other change.
    if (root_) {
      gCommitted[window_] = root_->snapshot(window_);
    } else {
      gCommitted.erase(window_);
    }
  }

 private:
  HWND window_;
  CompositionDevice* device_;
  Visual* root_ = nullptr;
};

class CompositionDevice final : public ComObject<IDCompositionDevice, IDCompositionDevice> {
 public:
  HRESULT Commit() override {
    std::lock_guard lock(gMutex);
    ++gCommits;
    for (Target* t : targets_) t->commit();
    return S_OK;
  }
  HRESULT CreateTargetForHwnd(HWND window, BOOL, IDCompositionTarget** target) override {
    if (!target) return E_POINTER;
    *target = nullptr;
    platform::ui::Rect r;
    // The client rectangle itself is not used; the call serves as the test that the window exists.
    if (!platform::ui::getClientRect(window, &r)) return E_INVALIDARG;
    {
      std::lock_guard lock(gMutex);
      // The window is claimed before the target is built, so of two simultaneous calls for one
      // window only one gets past this line. The claim lasts until the target's destructor.
      if (!gComposedWindows.insert(window).second) return DCOMPOSITION_ERROR_WINDOW_ALREADY_COMPOSED;
    }
    auto* t = new Target(window, this);
    std::lock_guard lock(gMutex);
    // From here on Commit reaches the target. The list holds plain pointers, which the target's
    // destructor takes out through forget.
    targets_.push_back(t);
    *target = t;
    return S_OK;
  }
  HRESULT CreateVisual(IDCompositionVisual** visual) override {
    if (!visual) return E_POINTER;
    *visual = new Visual;
    return S_OK;
  }
  HRESULT CreateEffectGroup(IDCompositionEffectGroup** effectGroup) override {
    if (!effectGroup) return E_POINTER;
    *effectGroup = new EffectGroup;
    return S_OK;
  }
  // Under gMutex.
  void forget(Target* t) { std::erase(targets_, t); }

 private:
  std::vector<Target*> targets_;
};

Target::Target(HWND window, CompositionDevice* device) : window_(window), device_(device) { device_->AddRef(); }

Target::~Target() {
  {
    // Unlisting the target and erasing its window happen under one lock, so no Commit can meet a
    // half-destroyed target. The committed placement goes at once, without waiting for a Commit.
    std::lock_guard lock(gMutex);
    device_->forget(this);
    gComposedWindows.erase(window_);
    gCommitted.erase(window_);
    if (root_) root_->Release();
  }
  // Comes last because forget above still needs the device, and this may be its final reference.
  device_->Release();
}

}  // namespace dcomp_local
}  // namespace

// Searches by content, not by window: the first window in map order whose committed root shows
// this content wins. On false, out is left as it was.
bool committedPlacement(const IUnknown* content, CompositionPlacement& out) {
  std::lock_guard lock(dcomp_local::gMutex);
  for (const auto& [window, c] : dcomp_local::gCommitted) {
    if (c.content == content) {
      out = c.placement;
      return true;
    }
  }
  return false;
}

// An empty sink unregisters the window.
void setPresentSink(HWND window, PresentSink sink) {
  std::lock_guard lock(dcomp_local::gMutex);
  if (sink) {
    dcomp_local::gSinks[window] = std::move(sink);
  } else {
    dcomp_local::gSinks.erase(window);
  }
}

std::uint64_t compositionCommitCount() {
  std::lock_guard lock(dcomp_local::gMutex);
  return dcomp_local::gCommits;
}

// Returns a copy, so the caller can run the sink after the lock is gone, even if it is replaced
// meanwhile.
PresentSink sinkOf(HWND window) {
  std::lock_guard lock(dcomp_local::gMutex);
  auto it = dcomp_local::gSinks.find(window);
  return it == dcomp_local::gSinks.end() ? PresentSink{} : it->second;
}

}  // namespace platform::cpu_device

// The DXGI device is ignored. Each call makes a separate composition device, yet all share the
// tables above, so a window composed through one device is refused by another.
HRESULT DCompositionCreateDevice(IDXGIDevice*, REFIID iid, void** device) {
  if (!device) return E_POINTER;
  *device = nullptr;
  return platform::cpu_device::answer(new platform::cpu_device::dcomp_local::CompositionDevice, iid, device);
}
