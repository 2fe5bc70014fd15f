// The present watch's recovery step on the presentation path: the swap chain is attached again as the
// composition visual's content, and the window is redrawn (from the second attempt on, the content is
// cleared first and the top-level window gets a frame-change update as well).

#include "gpu/failure.h"
#include "platform/ui_window_calls.h"
#include "renderer/renderer.h"

void Renderer::clearCompositionContent(std::int32_t attempt) {
  if (presentWindow == nullptr) return;
  // No frame-generation presenter presents in this version, so there is none to wait for.
  if (usesComposition && compositionVisual && compositionDevice && swapChain) {
    if (attempt >= 2) {
      throwIfFailed(compositionVisual->SetContent(nullptr), "DirectComposition content");
      throwIfFailed(compositionDevice->Commit(), "DirectComposition commit");
    }
    throwIfFailed(compositionVisual->SetContent(swapChain.Get()), "DirectComposition content");
    throwIfFailed(compositionDevice->Commit(), "DirectComposition commit");
  }
  const auto window = static_cast<platform::ui::WindowHandle>(presentWindow);
  platform::ui::redrawWindow(window, platform::ui::kRdwInvalidate | platform::ui::kRdwFrame);
  if (attempt >= 2) {
    platform::ui::setWindowPos(platform::ui::getAncestor(window, platform::ui::kGaRoot), 0, 0, 0, 0,
                               platform::ui::kSwpFrameChanged | platform::ui::kSwpNoSize | platform::ui::kSwpNoMove |
                                   platform::ui::kSwpNoZOrder | platform::ui::kSwpNoActivate |
                                   platform::ui::kSwpNoOwnerZOrder);
  }
}
