#include "denoise/ngx_pin.h"

#include <mutex>

namespace {

std::recursive_mutex& ngxMutex() {
  static std::recursive_mutex m;
  return m;
}

std::int32_t g_pins = 0;

}  // namespace

void pinNgx() {
  std::lock_guard lock(ngxMutex());
  ++g_pins;
}

void unpinNgx() {
  std::lock_guard lock(ngxMutex());
  if (g_pins > 0) --g_pins;
}

std::int32_t ngxPinCount() {
  std::lock_guard lock(ngxMutex());
  return g_pins;
}

bool isNgxDevice(ID3D12Device*) { return false; }

void shutdownNgx() {}
