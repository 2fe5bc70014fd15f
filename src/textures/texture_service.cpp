#include "textures/texture_service.h"

namespace texsvc {

bool serviceEnabled() { return false; }

Service::Service(ID3D12Device*, ID3D12CommandQueue*, const ServiceOptions&) {}

std::uint32_t Service::registerBitmap(const BitmapDescription&) {
  ++failures_;
  return 0;
}

bool Service::adoptRfb1(const std::filesystem::path&) { return false; }

}  // namespace texsvc
