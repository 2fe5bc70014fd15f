#include "textures/texture_service.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/files.h"
#include "platform/text.h"

namespace texsvc {

bool sameBitmap(const BitmapRegistration& a, const BitmapRegistration& b) {
  return a.key == b.key && a.transfer == b.transfer && a.use == b.use && a.format == b.format &&
         a.maxEdge == b.maxEdge && a.channel == b.channel && (a.transfer != 1 || a.gamma == b.gamma);
}

Service::Service(ID3D12Device*, ID3D12CommandQueue*, const ServiceOptions&) {}

std::uint32_t Service::registerBitmap(const BitmapRegistration& registration) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (sameBitmap(slots_[i].registration, registration)) {
      ++slots_[i].count;
      slots_[i].registration.priority = std::max(slots_[i].registration.priority, registration.priority);
      return static_cast<std::uint32_t>(i + 1);
    }
  }
  if (!formatFitsUse(registration.format, registration.use)) {
    issues_.push_back("format does not fit the use: " + registration.sourcePath.string());
    return 0;
  }
  if (slots_.size() + 1 >= kMaxBitmaps) {
    issues_.push_back("no free slot: " + registration.sourcePath.string());
    return 0;
  }
  slots_.push_back(Slot{registration, 1});
  return static_cast<std::uint32_t>(slots_.size());
}

void Service::adoptRfb1(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!slots_.empty()) {
    issues_.push_back("adoptRfb1 after other registrations: refused");
    return;
  }
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, error);
  unsigned char header[64] = {};
  if (!file || file->readAt(0, header, sizeof header) != sizeof header || std::memcmp(header, "RFB1", 4) != 0) {
    issues_.push_back("not an RFB1 file: " + path.string());
    return;
  }
  std::uint32_t count = 0;
  for (int b = 0; b < 4; ++b) count |= std::uint32_t{header[12 + b]} << (8 * b);
  if (count >= kMaxBitmaps) {
    issues_.push_back("too many RFB1 bitmaps: " + platform::formatUInt(count));
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    Slot slot;
    slot.registration.key[0] = 'r';
    for (int b = 0; b < 4; ++b) slot.registration.key[1 + b] = static_cast<std::uint8_t>(i >> (8 * b));
    slot.registration.use = bitmap_use::reflection;
    slot.registration.format = 5;
    slot.registration.sourcePath = path;
    slot.count = 1;
    slots_.push_back(slot);
  }
}

void Service::writeDescriptors(D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_CPU_DESCRIPTOR_HANDLE,
                               D3D12_CPU_DESCRIPTOR_HANDLE) {}

void Service::finishRegistrations() {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_.clear();
}

std::string Service::logStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return "TEXSVC bitmaps=" + platform::formatUInt(slots_.size());
}

std::vector<std::string> Service::issues() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return issues_;
}

bool serviceEnabled() { return false; }


}  // namespace texsvc
