#pragma once

// Changes a renderer's frame request as a caller does: a copy of the one it holds, edited and handed
// back whole.

#include "renderer/renderer.h"

namespace test_support {

template <class Edit>
void editFrameRequest(Renderer& renderer, Edit edit) {
  FrameRequest request = renderer.frameRequest();
  edit(request);
  renderer.setFrameRequest(request);
}

}  // namespace test_support
