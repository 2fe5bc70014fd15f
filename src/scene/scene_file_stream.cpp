/*
 * Reads a file by absolute offset and turns every read failure into a flag on the stream. The
 * buffer remembers which stretch of the file it holds, so seek and skip change just the position
 * and the next read decides whether the buffer still serves it. The typed array functions sit on
 * top and turn a false result into the error of the current load stage, so their callers need not
 * check the flag.
 */
#include "scene/scene_file_stream.h"

#include <cerrno>
#include <cstring>

#include "platform/checked.h"
#include "scene/load_stage.h"

namespace {
namespace scene_file_stream_local {
// Serves both as the buffer size and as the request size from which the buffer is bypassed.
constexpr std::size_t kReadAhead = 65536;
}  // namespace scene_file_stream_local
}

SceneFileStream::SceneFileStream(const std::filesystem::path& path) : path_(path) {
  int error = 0;
  file_ = platform::File::tryOpen(path, platform::File::Mode::read, error);
  failed_ = !file_;
}

bool SceneFileStream::read(void* data, std::size_t size) {
  if (failed_) return false;
  auto* out = static_cast<unsigned char*>(data);
  try {
    while (size > 0) {
      // Serves what the buffer holds and loops for the rest. If 36 bytes are left in it and 100000
      // are wanted, 36 are copied and the other 99964 go straight to the destination below.
      if (position_ >= bufferStart_ && position_ < bufferStart_ + bufferFill_) {
        const std::size_t at = static_cast<std::size_t>(position_ - bufferStart_);
        const std::size_t n = std::min(size, bufferFill_ - at);
        std::memcpy(out, buffer_.data() + at, n);
        out += n;
        size -= n;
        position_ += n;
        continue;
      }
      // A remainder this large would be copied twice through the buffer. The buffer keeps its
      // content and its range.
      if (size >= scene_file_stream_local::kReadAhead) {
        const std::size_t n = file_->readAt(position_, out, size);
        position_ += n;
        if (n != size) {
          failed_ = true;
          return false;
        }
        return true;
      }
      buffer_.resize(scene_file_stream_local::kReadAhead);
      bufferStart_ = position_;
      bufferFill_ = file_->readAt(position_, buffer_.data(), scene_file_stream_local::kReadAhead);
      // Nothing at this position means the end of the file. A partly filled buffer is fine: the
      // loop copies it and asks again.
      if (bufferFill_ == 0) {
        failed_ = true;
        return false;
      }
    }
  } catch (const std::exception&) {
    failed_ = true;
    return false;
  }
  return true;
}

void SceneFileStream::seek(std::uint64_t position) { position_ = position; }

// Fails just when the sum overflows. Skipping past the end goes unnoticed until the next read.
void SceneFileStream::skip(std::uint64_t bytes) {
  if (!platform::checkedAdd(position_, bytes, position_)) failed_ = true;
}

std::optional<std::uint64_t> SceneFileStream::size() const {
  if (!file_) return std::nullopt;
  try {
    return file_->size();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Also false when the size cannot be taken, so callers that demand the end of the file then refuse
// it.
bool SceneFileStream::atEnd() const {
  const std::optional<std::uint64_t> s = size();
  return s && *s == position_;
}

void SceneFileStream::close() {
  file_.reset();
  buffer_.clear();
  // An empty range keeps a later read from matching the discarded buffer.
  bufferFill_ = 0;
}

namespace {
namespace scene_file_stream_local {
void readChecked(SceneFileStream& stream, void* destination, std::size_t count, std::size_t width) {
  std::size_t bytes = 0;
  // The product is checked first; a wrapped size would read too little and still report success.
  if (!platform::checkedMul(count, width, bytes) || !stream.read(destination, bytes)) throwSceneFileError(stream);
}
}  // namespace scene_file_stream_local
}  // namespace

void readByteArray(SceneFileStream& stream, void* destination, std::size_t count) {
  scene_file_stream_local::readChecked(stream, destination, count, 1);
}
void readFourByteArray(SceneFileStream& stream, void* destination, std::size_t count) {
  scene_file_stream_local::readChecked(stream, destination, count, 4);
}
void readTwelveByteArray(SceneFileStream& stream, void* destination, std::size_t count) {
  scene_file_stream_local::readChecked(stream, destination, count, 12);
}
void readSixteenByteArray(SceneFileStream& stream, void* destination, std::size_t count) {
  scene_file_stream_local::readChecked(stream, destination, count, 16);
}

bool sceneFilePresent(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  // Other errors, such as denied access, count as present, so that opening the file reports the
  // problem instead of the file being taken for absent.
  return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
}
