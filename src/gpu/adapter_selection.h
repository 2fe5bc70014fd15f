#pragma once

// The one adapter the process renders on, chosen once. (For now the first adapter in
// high-performance order; the selection policy with HALVANE_GPU comes with the adapter listing.)

#include "platform/d3d12/dxgi.h"

namespace gpu {

// The chosen adapter (null when there is none). The first call makes the choice.
ComPtr<IDXGIAdapter1> adapterChoice();
// The chosen adapter as IDXGIAdapter3, or null.
ComPtr<IDXGIAdapter3> selectedAdapter3();
// Forgets the choice so that the next call chooses again (tests that change the adapter list).
void resetAdapterChoiceForTesting();

}  // namespace gpu
