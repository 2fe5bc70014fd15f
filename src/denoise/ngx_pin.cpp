/*
 * Counts the users of NGX and takes the runtime down, with the state behind one recursive mutex,
 * so shutdownNgxIfUnpinned can test the count and call shutdownNgx without letting a new pin in
 * between.
 */
#include "denoise/ngx_pin.h"

#include "denoise/ngx_state.h"

NgxState& ngxState() {
  static NgxState* state = new NgxState;  // lives until the process ends: NGX may call back late
  return *state;
}

void pinNgx() {
  NgxState& s = ngxState();
  std::lock_guard lock(s.mutex);
  ++s.pins;
}

void unpinNgx() {
  NgxState& s = ngxState();
  std::lock_guard lock(s.mutex);
  if (s.pins > 0) --s.pins;
}

std::int32_t ngxPinCount() {
  NgxState& s = ngxState();
  std::lock_guard lock(s.mutex);
  return s.pins;
}

bool isNgxDevice(ID3D12Device* device) {
  NgxState& s = ngxState();
  std::lock_guard lock(s.mutex);
  return device && device == s.device.Get();
}

bool isNgxReady() {
  NgxState& s = ngxState();
  std::lock_guard lock(s.mutex);
  return s.device && s.capabilities;
}

void shutdownNgx() {
  NgxState& s = ngxState();
  std::lock_guard lock(s.mutex);
  if (!s.device) return;
  // The capability block is NGX's own, so it is destroyed while the runtime is still up; the
  // device reference goes last, after NGX has stopped using it.
  if (s.capabilities) NVSDK_NGX_D3D12_DestroyParameters(s.capabilities);
  NVSDK_NGX_D3D12_Shutdown1(s.device.Get());
  s.device.Reset();
  s.capabilities = nullptr;
  s.status = NgxStatus{};
  s.logging = false;
  s.liveFeatures = 0;
}

void shutdownNgxIfUnpinned() {
  NgxState& s = ngxState();
  std::lock_guard lock(s.mutex);
  if (s.pins < 1) shutdownNgx();
}
