#include "package/package_model.h"

#include "platform/checked.h"

namespace k3pkg {

std::uint64_t Manifest::totalBytes() const {
  std::uint64_t total = 0;
  for (const ManifestFile& f : files) {
    // A sum beyond 64 bits stays at the largest value, which no free-space test can pass.
    if (!platform::checkedAdd(total, f.bytes, total)) return UINT64_MAX;
  }
  return total;
}

}  // namespace k3pkg
