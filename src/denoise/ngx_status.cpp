#include "denoise/ngx_status.h"

#include "platform/d3d12/d3d12.h"

NgxStatus initNgx(ID3D12Device* device, const std::filesystem::path&, const std::filesystem::path&, bool) {
  NgxStatus status;
  if (!device)
    status.rrText = "null device";
  else if (device->GetDeviceRemovedReason() != S_OK)
    status.rrText = "GPU device removed";
  else
    status.rrText = "not an NVIDIA adapter";  // the only adapter is the CPU device
  return status;
}
