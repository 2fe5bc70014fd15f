#include "textures/texture_streamer.h"

#include <chrono>
#include <stdexcept>

#include "platform/clock.h"

namespace texture_streaming {

Streamer::Streamer(ID3D12Device*, ID3D12CommandQueue*, const StreamerOptions&, std::uint64_t) {
  throw std::runtime_error("texture streaming is not built in this version");
}

void Streamer::setUnusedLayers(const std::vector<std::uint8_t>& unused) {
  if (unused.empty()) {
    unusedSince_.clear();
    return;
  }
  const double now =
      std::chrono::duration<double, std::milli>(platform::steadyNow().time_since_epoch()).count();
  unusedSince_.resize(layerCount_, -1.0);
  for (std::uint32_t layer = 0; layer < layerCount_; ++layer) {
    const bool isUnused = layer < unused.size() && unused[layer] != 0;
    if (!isUnused) {
      unusedSince_[layer] = -1.0;
    } else if (unusedSince_[layer] < 0.0) {
      unusedSince_[layer] = now;
    }
  }
}

}  // namespace texture_streaming
