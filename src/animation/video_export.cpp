// The video export of the camera path: it renders the path frame by frame in the player's own
// window, takes each image once enough samples have accumulated, scales it to the video size and
// hands it to the MP4 writer.

#include "animation/video_export.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include "animation/video_export_state.h"
#include "app/player_app.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace player {
namespace {
namespace video_export_local {

double secondsSince(SteadyTime start) {
  return std::chrono::duration<double>(platform::steadyNow() - start).count();
}

}  // namespace video_export_local
}  // namespace

// Works from the narrower of render and request, so a small render is never enlarged except to
// reach the minimum of 16. A 1920 x 1080 render with 1280 requested gives 1280 x 720; a 1000 x 563
// render with the same request gives 1000 x 562.
VideoSize videoExportSize(std::int32_t renderWidth, std::int32_t renderHeight, std::int32_t requestedWidth) {
  const std::int32_t w = std::min(renderWidth, requestedWidth);
  // Clearing the lowest bit rounds down to an even number. The lower bound is applied first and is
  // itself even, so the result cannot fall below 16.
  const std::int32_t width = std::max(16, w) & ~1;
  // The height follows the final even width, not the requested one, so the aspect stays as close
  // as even sides allow. The max keeps a render width of 0 from dividing by zero.
  const double scaled = std::round(static_cast<double>(renderHeight) / std::max(renderWidth, 1) * width);
  const std::int32_t height = static_cast<std::int32_t>(std::max(16.0, scaled)) & ~1;
  return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// Each target pixel becomes the average of the block of source pixels it covers. Rows are tightly
// packed at 4 bytes per pixel in both buffers.
std::vector<std::uint8_t> boxResizeBgra(const std::vector<std::uint8_t>& pixels, std::uint32_t sourceWidth,
                                        std::uint32_t sourceHeight, std::uint32_t width, std::uint32_t height) {
  // Zero-filled at the target size up front, so it can be returned as it is when the source is
  // rejected, and a caller gets the size it asked for either way.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4, 0);
  if (sourceWidth == 0 || sourceHeight == 0 ||
      pixels.size() < static_cast<std::size_t>(sourceWidth) * sourceHeight * 4) {
    return out;
  }
  const std::uint32_t sw = sourceWidth, sh = sourceHeight;
  for (std::uint32_t y = 0; y < height; ++y) {
    // The end of one block is the start of the next when shrinking, so no source row is skipped.
    // From 1080 to 720 rows the blocks are 0..1, 1..3, 3..4 and so on. The products are 32-bit, so
    // source side times target side must stay below 2^32.
    const std::uint32_t y0 = sh * y / height;
    // At least one row per block, or enlarging would leave empty blocks and a count of zero to
    // divide by. From 2 to 4 rows the source rows used are 0, 0, 1, 1.
    const std::uint32_t y1 = std::max(y0 + 1, sh * (y + 1) / height);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t x0 = sw * x / width;
      const std::uint32_t x1 = std::max(x0 + 1, sw * (x + 1) / width);
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = pixels.data() + (static_cast<std::size_t>(sy) * sw + x0) * 4;
        for (std::uint32_t sx = x0; sx < x1; ++sx, row += 4) {
          for (int c = 0; c < 4; ++c) sum[c] += row[c];
        }
      }
      const std::uint32_t count = (y1 - y0) * (x1 - x0);
      std::uint8_t* target = out.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // Adding half the count rounds to nearest instead of down: a sum of 7 over 4 pixels gives (7
      // + 2) / 4 = 2, a sum of 5 gives 1.
      for (int c = 0; c < 4; ++c) target[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
    }
  }
  return out;
}

// Checks what an export needs, gathers the choices from the action or the dialog, opens the writer
// and only then installs the state in videoExport. From then on stepVideoExport does the work, one
// video frame at a time.
void PlayerApp::startVideoExport(const InputAction& action) {
  if (!renderer || videoExport) return;
  if (uiState.pathCameras.size() < 2) {
    uiState.videoMessage = "Add at least two cameras to the path.";
    if (window) window->invalidate(true);
    return;
  }
  // The preview ends before the file choice, so it stays stopped even when the user then declines
  // the export.
  stopPathPlayback("export");
  Timeline timeline = buildCameraPathTimeline();
  const std::int64_t frames = pathFrameCount(timeline);

  std::string path;
  std::int32_t requestedWidth = 1280;
  std::int32_t samples = 8;
  if (!action.text.empty()) {
    // A relative path names a file below the session folder.
    path = (sessionFolder / fs::path(action.text)).string();
    // Capped before the cast because converting a float beyond the int32 range is undefined. Zero,
    // negative and NaN values fail the test and leave the default of 1280; videoExportSize later
    // limits the width to the render.
    if (action.x > 0.0f) requestedWidth = static_cast<std::int32_t>(std::min(action.x, 1.0e9f));
    if (action.z > 0.0f) samples = static_cast<std::int32_t>(std::clamp(action.z, 1.0f, 256.0f));
  } else {
    if (!askVideoExportChoice(path, requestedWidth, samples)) return;
  }

  try {
    const VideoSize size = videoExportSize(renderWidth, renderHeight, requestedWidth);
    // Filled as a local first: if opening the writer throws, videoExport has never been set.
    auto state = std::make_unique<VideoExportState>();
    state->timeline = std::move(timeline);
    state->frames = frames;
    state->samplesPerFrame = samples;
    state->width = size.width;
    state->height = size.height;
    state->path = path;
    platform::Mp4Settings mp4;
    mp4.width = size.width;
    mp4.height = size.height;
    mp4.frameRate = 30.0;
    mp4.quality = 1;
    state->writer = platform::Mp4Writer::open(path, mp4);
    state->started = state->lastProgress = platform::steadyNow();
    // From here passesActionGates refuses walk and camera actions, so the two changes below are
    // made by direct calls instead of through dispatchCommand.
    videoExport = std::move(state);

    toggleWalkMode(false, "video export");
    if (!uiState.pathCameras.empty()) {
      // Path entries are positions in stripCameras, whose values are the indices selectCamera
      // takes. A position out of range leaves the current camera selected and the export goes on.
      const std::int32_t first = uiState.pathCameras.front();
      if (first >= 0 && static_cast<std::size_t>(first) < stripCameras.size()) {
        selectCamera(stripCameras[static_cast<std::size_t>(first)], "video");
      }
    }
    uiState.videoExporting = true;
    uiState.videoProgress = 0.0;
    uiState.videoMessage = "Exporting video\xE2\x80\xA6";
    std::cout << "PLAYER VIDEO EXPORT START file=" + platform::logSafe(path) +
                     " frames=" + platform::formatInt(frames) + " width=" + platform::formatUInt(size.width) +
                     " height=" + platform::formatUInt(size.height) + " samples=" + platform::formatInt(samples) +
                     " render=" + platform::formatInt(renderWidth) + "x" + platform::formatInt(renderHeight) + "\n"
              << std::flush;
    writeEvent(eventLog, "video_export_start",
               {EventField::fromText("path", path), EventField::fromInt("frames", frames)});
    if (window) window->layout();
  } catch (const std::exception& error) {
    // Also covers an exception thrown after the state was installed; otherwise the gates would
    // stay closed for an export that never started.
    videoExport.reset();
    uiState.videoExporting = false;
    std::cout << std::string("PLAYER VIDEO EXPORT FAILED start: ") + platform::logSafe(error.what()) + "\n"
              << std::flush;
    uiState.videoMessage = std::string("The video could not be started: ") + error.what();
    if (window) window->invalidate(true);
  }
}

// Each call either waits for more samples or writes exactly one video frame. The last frame leads
// to finishVideoExport and a write error to cancelVideoExport; both destroy the state, so the
// reference taken here must not be used after them.
void PlayerApp::stepVideoExport() {
  if (!videoExport || !renderer) return;
  VideoExportState& state = *videoExport;
  state.waits += 1;
  // A window traces each sample pass in bands over several frames: a frame is taken once every pixel
  // holds its samples, and the frames waited for a stuck count scale with the bands of a pass.
  const auto passFrames = static_cast<std::int32_t>(std::min<std::uint32_t>(renderer->passFrames(), 1024));
  // A partial newest pass does not count: 9 samples with the last one partial are 8 complete. The
  // test for more than zero keeps the unsigned value from wrapping to a huge number that would
  // pass as complete.
  const std::uint32_t complete =
      renderer->accumulatedSamples() - (renderer->newestSamplePartial() && renderer->accumulatedSamples() > 0 ? 1 : 0);
  // With 8 samples and 4 bands a frame is taken on its 128th step at the latest (4 x 8 x 4), with
  // whatever samples it has, so a stalled renderer cannot hold the export forever.
  if (complete < static_cast<std::uint32_t>(state.samplesPerFrame) &&
      state.waits < 4 * state.samplesPerFrame * std::max(passFrames, 1)) {
    return;
  }
  try {
    const std::vector<std::uint8_t> image = renderer->snapshot();
    // The target size was fixed when the writer was opened, so frames keep fitting the file even
    // if the renderer's output size changes during the export.
    const std::vector<std::uint8_t> frame =
        boxResizeBgra(image, renderer->outputWidth(), renderer->outputHeight(), state.width, state.height);
    state.writer.addFrame(frame.data(), static_cast<std::size_t>(state.width) * 4);
  } catch (const std::exception& error) {
    std::cout << "PLAYER VIDEO EXPORT FAILED frame " + platform::formatInt(state.frame) + ": " +
                     platform::logSafe(error.what()) + "\n"
              << std::flush;
    cancelVideoExport(std::string("The video could not be written: ") + error.what());
    return;
  }
  // After the increment the index equals the number of frames written, which is what the progress
  // and the end test below need.
  state.frame += 1;
  state.waits = 0;
  const double progress = static_cast<double>(state.frame) / static_cast<double>(std::max<std::int64_t>(state.frames, 1));
  uiState.videoProgress = progress;
  if (state.frame >= state.frames) {
    finishVideoExport();
    return;
  }
  const SteadyTime now = platform::steadyNow();
  // The progress value changes with every frame, but the text and the redraw come at most four
  // times a second.
  if (now - state.lastProgress < std::chrono::milliseconds(250)) return;
  state.lastProgress = now;
  const double elapsed = std::chrono::duration<double>(now - state.started).count();
  // Assumes the remaining frames take as long as the average so far: 30 seconds at 25 % gives 30 /
  // 0.25 - 30 = 90, shown as 1:30.
  const std::int64_t remaining = static_cast<std::int64_t>(elapsed / std::max(progress, 1e-6) - elapsed);
  uiState.videoMessage = "Exporting video  " + platform::formatFixed(progress * 100.0, 0) + " %  \xC2\xB7  frame " +
                         platform::formatInt(state.frame) + " / " + platform::formatInt(state.frames) +
                         "  \xC2\xB7  about " + platform::formatInt(remaining / 60) + ":" +
                         platform::formatIntPadded(remaining % 60, 2) + " left";
  if (window) window->invalidate(true);
}

// Takes the state out of videoExport first, so the export gate is already open while the file is
// closed and the user is asked about it. The local owner keeps the path alive until the end.
void PlayerApp::finishVideoExport() {
  std::unique_ptr<VideoExportState> state = std::move(videoExport);
  if (!state) return;
  try {
    state->writer.finish();
  } catch (const std::exception& error) {
    state.reset();
    uiState.videoExporting = false;
    uiState.videoMessage = std::string("The video could not be written: ") + error.what();
    std::cout << std::string("PLAYER VIDEO EXPORT FAILED finish: ") + platform::logSafe(error.what()) + "\n"
              << std::flush;
    if (window) window->layout();
    return;
  }
  std::error_code sizeError;
  // The error_code form does not throw, so a size that cannot be read is only logged as -1 and the
  // finished video still counts as saved.
  const std::uintmax_t size = fs::file_size(state->path, sizeError);
  const std::int64_t bytes = sizeError ? -1 : static_cast<std::int64_t>(size);
  uiState.videoExporting = false;
  uiState.videoProgress = 1.0;

  const double seconds = video_export_local::secondsSince(state->started);
  uiState.videoMessage = "Video saved: " + fs::path(state->path).filename().string();
  std::cout << "PLAYER VIDEO EXPORT DONE file=" + platform::logSafe(state->path) +
                   " frames=" + platform::formatInt(state->frames) + " bytes=" + platform::formatInt(bytes) +
                   " seconds=" + platform::formatGeneral(seconds, 6) + "\n"
            << std::flush;
  writeEvent(eventLog, "video_export_done",
             {EventField::fromText("path", state->path), EventField::fromInt("frames", state->frames),
              EventField::fromNumber("seconds", seconds)});
  if (window) window->layout();

  // Runs driven by a script, hidden or with a set exit time get no offer, as nobody may be there
  // to answer it.
  const bool interactive = options.inputScript.empty() && !options.hidden && options.exitAfter <= 0.0;
  if (interactive) offerToShowVideo(state->path);
}

// Does nothing without an export, so repeated calls do no harm. The message must not refer to text
// inside the state, because the state is destroyed before the message is read.
void PlayerApp::cancelVideoExport(const std::string& message) {
  if (!videoExport) return;
  // Copied now because the log and the event below need it after the state is gone.
  const std::int64_t frame = videoExport->frame;
  videoExport.reset();
  uiState.videoExporting = false;
  uiState.videoProgress = 0.0;
  uiState.videoMessage = message;
  std::cout << "PLAYER VIDEO EXPORT CANCELLED at_frame=" + platform::formatInt(frame) +
                   " reason=" + platform::logSafe(message) + "\n"
            << std::flush;
  writeEvent(eventLog, "video_export_cancelled", {EventField::fromInt("frame", frame)});
  if (window) window->layout();
}

}  // namespace player
