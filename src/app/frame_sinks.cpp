/*
 * Passes drawn frames to a list of sinks and writes selected ones as numbered PNG files.
 * makePngSequenceSink prepares the sink and its folder, deliverFrame then feeds it frames and
 * counts the calls that throw, and exitCodeAfterFrameSinks weighs written files against failures
 * at the end.
 */
#include "app/frame_sinks.h"

#include <exception>
#include <system_error>
#include <utility>

#include "app/folder_creation.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"

namespace fs = std::filesystem;

namespace player {

PngSequenceSink::PngSequenceSink(fs::path folder, std::uint32_t every)
    : folder_(std::move(folder)), every_(every == 0 ? 1 : every) {}

std::string PngSequenceSink::fileName(std::uint64_t index) {
  std::string digits = platform::formatUInt(index);
  // The size test also guards the subtraction, which is unsigned and would wrap for 7 digits.
  // Index 30 gets four zeros: 000030.
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return "frame-" + digits + ".png";
}

void PngSequenceSink::onFrame(Renderer& renderer, const FrameInfo& frame) {
  // The constructor keeps every_ at 1 or more, so the remainder is defined; with 30, frames 30, 60
  // and 90 pass.
  if (frame.index % every_ != 0) return;
  renderer.saveImage(folder_ / fileName(frame.index), true);
  // Reached only when saveImage did not throw, so a failed frame is not counted as written.
  ++written_;
}

std::unique_ptr<PngSequenceSink> makePngSequenceSink(const fs::path& folder, std::uint32_t every) {
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error);
  if (error) throw fs::filesystem_error("absolute", folder, error);
  auto sink = std::make_unique<PngSequenceSink>(std::move(absolute), every);
  createDirectoriesOrThrow(sink->folder());
  return sink;
}

void deliverFrame(const FrameSinkList& sinks, Renderer& renderer, const FrameInfo& frame) {
  for (const std::unique_ptr<FrameSink>& sink : sinks) {
    try {
      sink->onFrame(renderer, frame);
    } catch (const std::exception& e) {
      sink->countFailure();
      platform::writeLogLine(std::string("PLAYER frame sink ") + sink->name() +
                             " failed: " + platform::logSafe(e.what()));
    }
  }
}

std::int32_t exitCodeAfterFrameSinks(const FrameSinkList& sinks, std::int32_t exitCode) {
  std::uint64_t written = 0;
  std::uint64_t failures = 0;
  for (const std::unique_ptr<FrameSink>& sink : sinks) {
    written += sink->filesWritten();
    failures += sink->failures();
  }
  // One written file is enough to keep 0 despite failures, and a nonzero code passes through
  // unchanged.
  return exitCode == 0 && written == 0 && failures > 0 ? 1 : exitCode;
}

}  // namespace player
