#pragma once

// The process-wide state of the NGX runtime as this program holds it: the pins, the device NGX runs
// on, the one capability block, the current status, the logging switch and the live features. Shared
// by the bring-up (ngx_status.cpp), the pins and shutdown (ngx_pin.cpp) and the features
// (dlss_feature.cpp); not for other users.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "denoise/ngx_status.h"
#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"
#include "platform/vendor/ngx/ngx.h"

struct NgxState {
  std::recursive_mutex mutex;  // the NGX mutex
  std::int32_t pins = 0;
  ComPtr<ID3D12Device> device;  // null while NGX is down
  NVSDK_NGX_Parameter* capabilities = nullptr;
  NgxStatus status;
  std::atomic<bool> logging{false};  // read by the log callback without the NGX mutex
  std::int32_t liveFeatures = 0;
  std::mutex logMutex;  // used only by the log callback
};

NgxState& ngxState();
