/*
 * Collects the memory sizes of the adapter chosen for the process and its live shared-memory
 * budget; a step that fails leaves the remaining figures at their defaults.
 */
#include "gpu/adapter_memory.h"

#include "gpu/adapter_selection.h"

AdapterMemory adapterMemory() {
  AdapterMemory m;
  const ComPtr<IDXGIAdapter1> adapter = gpu::adapterChoice();
  if (!adapter) return m;
  DXGI_ADAPTER_DESC1 desc{};
  if (FAILED(adapter->GetDesc1(&desc))) return m;
  m.dedicated = desc.DedicatedVideoMemory;
  m.shared = desc.SharedSystemMemory;
  ComPtr<IDXGIAdapter3> adapter3;
  if (SUCCEEDED(adapter.As(&adapter3)) && adapter3) {
    DXGI_QUERY_VIDEO_MEMORY_INFO info{};
    // Node 0, non-local segment: system memory the GPU can use.
    if (SUCCEEDED(adapter3->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &info))) {
      m.sharedBudget = info.Budget;
      m.sharedUsage = info.CurrentUsage;
    }
  }
  return m;
}
