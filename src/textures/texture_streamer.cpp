#include "textures/texture_streamer.h"

#include <stdexcept>

namespace texture_streaming {

Streamer::Streamer(ID3D12Device*, ID3D12CommandQueue*, const StreamerOptions&, std::uint64_t) {
  throw std::runtime_error("texture streaming is not built in this version");
}

}  // namespace texture_streaming
