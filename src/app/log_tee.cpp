/*
 * Copies everything written to std::cout and std::cerr into one log file and still passes it to
 * the buffers those streams had before. ConsoleTee opens the file stream, then lays one TeeBuffer
 * over each standard stream; both share that file stream and one mutex, so text inserted by one
 * call is not split by the other stream. Below them sits an unbuffered file buffer whose failed
 * writes show up as a bad stream state, which fileIsOpen() reads.
 */
#include "app/log_tee.h"

#include <iostream>
#include <optional>
#include <ostream>

#include "platform/files.h"
#include "platform/text.h"

namespace player {

namespace {
namespace log_tee_local {

// An unbuffered stream buffer that appends every write to a file at once, so that a line is on
// disk as soon as it is written, also when the process ends abruptly.
class AppendFileBuffer : public std::streambuf {
 public:
  explicit AppendFileBuffer(platform::File file) : file_(std::move(file)) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return put(&c, 1) ? ch : traits_type::eof();
  }
  // A failed write reports 0 characters, which makes the owning stream set badbit; an empty write
  // returns its count and touches nothing.
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    return count > 0 && !put(text, static_cast<std::size_t>(count)) ? 0 : count;
  }

 private:
  bool put(const char* data, std::size_t size) {
    try {
      file_.write(data, size);
      return true;
    } catch (const platform::SystemError&) {
      return false;
    }
  }
  platform::File file_;
};

class AppendFileStream : public std::ostream {
 public:
  // The base starts with a null buffer because buffer_ is constructed only after it. Attaching the
  // buffer later through rdbuf() also clears the badbit that the null buffer had set.
  explicit AppendFileStream(std::optional<platform::File> file) : std::ostream(nullptr) {
    if (file) {
      buffer_.emplace(std::move(*file));
      rdbuf(&*buffer_);
    } else {
      setstate(std::ios::badbit);
    }
  }

 private:
  std::optional<AppendFileBuffer> buffer_;
};

}  // namespace log_tee_local
}  // namespace

TeeBuffer::TeeBuffer(std::ostream* file, std::streambuf* console, std::mutex* mutex)
    : file_(file), console_(console), mutex_(mutex) {}

TeeBuffer::int_type TeeBuffer::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return 0;
  std::lock_guard lock(*mutex_);
  const char c = traits_type::to_char_type(ch);
  file_->put(c);
  if (c == '\n') file_->flush();
  if (console_) console_->sputc(c);
  return ch;
}

// Returns the full count whatever the file did, so a failed log never puts std::cout or std::cerr
// into an error state.
std::streamsize TeeBuffer::xsputn(const char* text, std::streamsize count) {
  std::lock_guard lock(*mutex_);
  file_->write(text, count);
  file_->flush();
  if (console_) console_->sputn(text, count);
  return count;
}

int TeeBuffer::sync() {
  std::lock_guard lock(*mutex_);
  file_->flush();
  if (console_) console_->pubsync();
  return 0;
}

std::unique_ptr<std::ostream> openLogFile(const std::filesystem::path& path) {
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::append, error);
  if (file) platform::holdOpen(*file);
  return std::make_unique<log_tee_local::AppendFileStream>(std::move(file));
}

ConsoleTee::ConsoleTee(const std::filesystem::path& logFile) : file_(openLogFile(logFile)) {
  previousOut_ = std::cout.rdbuf();
  previousErr_ = std::cerr.rdbuf();
  out_ = std::make_unique<TeeBuffer>(file_.get(), previousOut_, &mutex_);
  err_ = std::make_unique<TeeBuffer>(file_.get(), previousErr_, &mutex_);
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(out_.get());
  std::cerr.rdbuf(err_.get());
  installed_ = true;
}

ConsoleTee::~ConsoleTee() { restore(); }

// Must run before the tee buffers are destroyed, or the standard streams would point at freed
// objects; the destructor body runs ahead of the members' destruction and so keeps that order.
void ConsoleTee::restore() {
  if (!installed_) return;
  installed_ = false;
  std::cout.rdbuf(previousOut_);
  std::cerr.rdbuf(previousErr_);
}

bool ConsoleTee::fileIsOpen() const { return file_->good(); }

std::string quotedForLog(std::string_view text) { return "\"" + platform::logSafe(text) + "\""; }

}  // namespace player
