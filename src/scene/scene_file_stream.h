#pragma once

// A scene file opened for reading: a position, a failed state that sticks until cleared, small reads
// served from a read-ahead buffer and large reads straight from the file. An open that fails leaves
// the stream closed and failed, so the first read reports the missing file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/files.h"

class SceneFileStream {
 public:
  explicit SceneFileStream(const std::filesystem::path& path);

  bool isOpen() const { return file_.has_value(); }
  bool failed() const { return failed_; }
  void clear() { failed_ = !file_.has_value(); }
  const std::filesystem::path& path() const { return path_; }

  // Reads exactly size bytes or marks the stream failed (what was read is kept).
  bool read(void* data, std::size_t size);
  // Moves the position; a failed stream stays failed.
  void seek(std::uint64_t position);
  void skip(std::uint64_t bytes);
  std::uint64_t position() const { return position_; }
  // The file's size, or nothing when it cannot be taken.
  std::optional<std::uint64_t> size() const;
  // True when the position is at the end of the file.
  bool atEnd() const;
  void close();
  const platform::File* file() const { return file_ ? &*file_ : nullptr; }

 private:
  std::filesystem::path path_;
  std::optional<platform::File> file_;
  bool failed_ = false;
  std::uint64_t position_ = 0;
  std::vector<unsigned char> buffer_;
  std::uint64_t bufferStart_ = 0;
  std::size_t bufferFill_ = 0;
};

// Checked reads: exactly count elements, else the scene file error of the stage.
void readByteArray(SceneFileStream& stream, void* destination, std::size_t count);
void readFourByteArray(SceneFileStream& stream, void* destination, std::size_t count);
void readTwelveByteArray(SceneFileStream& stream, void* destination, std::size_t count);
void readSixteenByteArray(SceneFileStream& stream, void* destination, std::size_t count);

// A file exists unless the file system reports it as not found.
bool sceneFilePresent(const std::filesystem::path& path);
