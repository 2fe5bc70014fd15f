#include "app/frame_sink.h"

#include <utility>

namespace player {

PngSequenceSink::PngSequenceSink(std::filesystem::path folder, std::int32_t interval)
    : folder_(std::move(folder)), interval_(interval < 1 ? 1 : interval) {}

// Writing the frame needs the renderer's image read-back, which comes with the renderer.
void PngSequenceSink::onFrame(Renderer&, const FrameInfo&) {}

}  // namespace player
