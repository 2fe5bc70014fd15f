#pragma once

// The run's text log: every write to the standard output and standard error streams is copied,
// under one mutex, into the run's log file and passed on to the console buffer the stream had before.

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

namespace player {

// A stream buffer without a put area of its own, so that every insertion reaches it whole.
class TeeBuffer : public std::streambuf {
 public:
  // None of the three is owned; console may be null (no console: the file still gets every line).
  TeeBuffer(std::ostream* file, std::streambuf* console, std::mutex* mutex);

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  std::ostream* file_;
  std::streambuf* console_;
  std::mutex* mutex_;
};

// Opens the log file for appending (an existing file grows). Writes reach the file at once; a file
// that cannot be opened gives a failed stream, whose writes do nothing.
std::unique_ptr<std::ostream> openLogFile(const std::filesystem::path& path);

// The tee of a run: owns the log file, the log mutex and the two tee buffers, installs them over the
// standard output and standard error streams, and puts the previous buffers back on restore() or
// destruction.
class ConsoleTee {
 public:
  explicit ConsoleTee(const std::filesystem::path& logFile);
  ~ConsoleTee();
  ConsoleTee(const ConsoleTee&) = delete;
  ConsoleTee& operator=(const ConsoleTee&) = delete;

  // Puts the previous buffers back; later calls do nothing.
  void restore();
  // False when the log file could not be opened or a write to it failed (the console copy still works).
  bool fileIsOpen() const;

 private:
  std::unique_ptr<std::ostream> file_;
  std::mutex mutex_;
  std::streambuf* previousOut_ = nullptr;
  std::streambuf* previousErr_ = nullptr;
  std::unique_ptr<TeeBuffer> out_;
  std::unique_ptr<TeeBuffer> err_;
  bool installed_ = false;
};

// A text value for a log line: between double quotes, every control character turned into a blank
// so that the value can never start a line of its own.
std::string quotedForLog(std::string_view text);

}  // namespace player
