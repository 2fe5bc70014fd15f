#include "gpu/adapter_selection.h"

#include <mutex>

namespace gpu {
namespace {

struct Choice {
  std::mutex mutex;
  bool made = false;
  ComPtr<IDXGIAdapter1> adapter;
};

Choice& choice() {
  static Choice* c = new Choice;  // lives until the process ends
  return *c;
}

}  // namespace

ComPtr<IDXGIAdapter1> adapterChoice() {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  if (!c.made) {
    c.made = true;
    ComPtr<IDXGIFactory6> factory;
    if (SUCCEEDED(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.ReleaseAndGetAddressOf())))) {
      factory->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IID_PPV_ARGS(c.adapter.ReleaseAndGetAddressOf()));
    }
  }
  return c.adapter;
}

ComPtr<IDXGIAdapter3> selectedAdapter3() {
  ComPtr<IDXGIAdapter1> adapter = adapterChoice();
  ComPtr<IDXGIAdapter3> adapter3;
  if (adapter) adapter.As(&adapter3);
  return adapter3;
}

void resetAdapterChoiceForTesting() {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  c.made = false;
  c.adapter = nullptr;
}

}  // namespace gpu
