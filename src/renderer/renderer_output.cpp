#include "renderer/renderer_output.h"

#include <stdexcept>

#include "renderer/event_log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/imaging.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "renderer/still_files.h"

namespace fs = std::filesystem;

// The interim output image: a plain mid grey, opaque.
Renderer::Renderer(std::uint32_t width, std::uint32_t height) {
  makePlainOutputImage(width, height);
}

void Renderer::makePlainOutputImage(std::uint32_t width, std::uint32_t height) {
  renderSize_.setOutput(width, height);
  outputImage_.assign(std::size_t{width} * height * 4, 0);
  for (std::size_t i = 0; i < outputImage_.size(); i += 4) {
    outputImage_[i] = outputImage_[i + 1] = outputImage_[i + 2] = 0x80;
    outputImage_[i + 3] = 0xff;
  }
}

void Renderer::saveImage(const fs::path& path, bool replaceExisting) {
  const std::vector<std::uint8_t> pixels = snapshot();
  const std::uint32_t width = outputWidth();
  const std::uint32_t height = outputHeight();
  if (pixels.size() != std::size_t{width} * height * 4)
    throw std::logic_error("The snapshot does not match the output size.");
  const std::string extension = platform::asciiFold(path.extension().string());
  const bool jpeg = extension == ".jpg" || extension == ".jpeg";

  OutputFile output(path, replaceExisting);
  platform::EncodeOptions options;
  options.dotsPerInch = 96;
  std::string bytes;
  if (jpeg) {
    std::vector<std::uint8_t> bgr(std::size_t{width} * height * 3);
    for (std::size_t i = 0, o = 0; i < pixels.size(); i += 4, o += 3) {
      bgr[o] = pixels[i];
      bgr[o + 1] = pixels[i + 1];
      bgr[o + 2] = pixels[i + 2];
    }
    options.format = platform::ImageFormat::jpeg;
    options.jpegQuality = 0.95f;
    bytes = platform::encodeImage({width, height, platform::PixelLayout::bgr8, bgr.data(), 0}, options);
  } else {
    options.format = platform::ImageFormat::png;
    bytes = platform::encodeImage({width, height, platform::PixelLayout::bgra8, pixels.data(), 0}, options);
  }
  platform::File file = platform::File::open(output.temporaryPath(), platform::File::Mode::createTruncate);
  file.write(bytes.data(), bytes.size());
  file.sync();
  file.close();
  embedPanoramaMetadata(output.temporaryPath(), stills_.frameLighting(), width, height, path);
  output.commit();
}

namespace player {

std::string screenshotTimeText(int year, int month, int day, int hour, int minute, int second) {
  return platform::formatIntPadded(year, 4) + platform::formatIntPadded(month, 2) + platform::formatIntPadded(day, 2) +
         "-" + platform::formatIntPadded(hour, 2) + platform::formatIntPadded(minute, 2) +
         platform::formatIntPadded(second, 2);
}

fs::path screenshotPath(std::string_view pathText, std::string_view windowTitle, std::string_view timeText,
                        const fs::path& fallbackFolder) {
  if (!pathText.empty()) {
    const fs::path given{std::string(pathText)};
    return given.is_absolute() ? given : fallbackFolder / given;
  }
  fs::path folder = platform::knownFolder(platform::KnownFolder::pictures, true);
  if (folder.empty()) folder = fallbackFolder;
  std::string name(windowTitle);
  for (char& c : name) {
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  name += " ";
  name += timeText;
  name += ".png";
  return folder / "Halvane Player" / name;
}

std::optional<std::string> saveScreenshotFile(Renderer* renderer, const fs::path& path, EventLog* eventLog) {
  if (!renderer) return std::nullopt;
  try {
    if (path.has_parent_path()) {
      if (const int e = platform::createDirectories(path.parent_path()))
        throw platform::SystemError(e, "Cannot create the folder \"" + path.parent_path().string() + "\"" +
                                           platform::systemErrorSuffix(e));
    }
    renderer->saveImage(path, true);
    platform::writeLogLine("PLAYER SCREENSHOT " + platform::logSafe(path.string()));
    writeEvent(eventLog, "screenshot", {EventField::fromText("path", path.string())});
    return "Screenshot saved: " + path.filename().string();
  } catch (const std::exception& e) {
    platform::writeLogLine(std::string("PLAYER SCREENSHOT failed: ") + platform::logSafe(e.what()));
    return std::nullopt;
  }
}

}  // namespace player
