#include "platform/video.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "platform/checked_parallel.h"
#include "platform/files.h"
#include "platform/library_symbols.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {
namespace {
namespace video_local {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;

// The HRESULT that the media stack reports for a library error: a system error as the HRESULT of the
// matching Windows error (a file or folder that is missing, refused, too long or on a full disk), any
// other error as E_FAIL.
std::uint32_t hresultOf(int error) {
  constexpr std::uint32_t kFromWin32 = 0x80070000u, kFail = 0x80004005u;
  switch (-error) {
    case ENOENT:
    case ENOTDIR: return kFromWin32 | 3u;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
    case EISDIR: return kFromWin32 | 5u;  // ERROR_ACCESS_DENIED
    case EROFS: return kFromWin32 | 19u;  // ERROR_WRITE_PROTECT
    case EEXIST: return kFromWin32 | 80u;  // ERROR_FILE_EXISTS
    case EBUSY: return kFromWin32 | 32u;  // ERROR_SHARING_VIOLATION
    case ENOSPC:
    case EDQUOT: return kFromWin32 | 112u;  // ERROR_DISK_FULL
    case EFBIG: return kFromWin32 | 223u;  // ERROR_FILE_TOO_LARGE
    case ENAMETOOLONG: return kFromWin32 | 206u;  // ERROR_FILENAME_EXCED_RANGE
    case ENOMEM: return 0x8007000Eu;  // E_OUTOFMEMORY
    default: return kFail;
  }
}

// "<step> failed (HRESULT 0x%08lX)".
[[noreturn]] void fail(const char* step, int error) {
  std::string text = std::string(step) + " failed (HRESULT 0x" + formatHex(hresultOf(error), 8, true) + ")";
  if (text.size() > 159) text.resize(159);
  throw std::runtime_error(text);
}

void check(const char* step, int result) {
  if (result < 0) fail(step, result);
}

// The partial file of a new video, created and locked. Windows keeps a file that a writer has open
// from being deleted or opened for writing by another, so that two exports to one target cannot take
// each other's partial file; here the writer holds a lock on its partial file for as long as it
// writes it. An existing partial file that no writer holds is deleted; one that a writer holds is
// the sharing violation.
File claimPartialFile(const fs::path& partial) {
  std::error_code ignored;
  const fs::file_status existing = fs::symlink_status(partial, ignored);
  if (fs::is_regular_file(existing)) {
    int error = 0;
    const std::optional<File> earlier = File::tryOpen(partial, File::Mode::read, error);
    if (earlier && lockedByAnother(*earlier)) fail("MFCreateSinkWriterFromURL", AVERROR(EBUSY));
    // Its writer may have moved it into place meanwhile: only the file still named so goes (one
    // that cannot be read is no writer's).
    if (!earlier || earlier->isLinkedAt(partial)) fs::remove(partial, ignored);
  } else if (fs::exists(existing)) {
    fs::remove(partial, ignored);
  }
  int error = 0;
  std::optional<File> own = File::tryOpen(partial, File::Mode::createNew, error);
  if (!own) fail("MFCreateSinkWriterFromURL", AVERROR(error == EEXIST ? EBUSY : error));
  if (lockedByAnother(*own)) fail("MFCreateSinkWriterFromURL", AVERROR(EBUSY));
  return std::move(*own);
}

// The video libraries are loaded on first use rather than at start: FFmpeg brings about a hundred
// libraries of codecs with it, whose loading every start of the program would otherwise pay.
struct Av {
  decltype(&::av_dict_free) av_dict_free = nullptr;
  decltype(&::av_dict_set) av_dict_set = nullptr;
  decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
  decltype(&::av_frame_free) av_frame_free = nullptr;
  decltype(&::av_frame_get_buffer) av_frame_get_buffer = nullptr;
  decltype(&::av_frame_make_writable) av_frame_make_writable = nullptr;
  decltype(&::av_interleaved_write_frame) av_interleaved_write_frame = nullptr;
  decltype(&::av_log_set_level) av_log_set_level = nullptr;
  decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
  decltype(&::av_packet_free) av_packet_free = nullptr;
  decltype(&::av_packet_rescale_ts) av_packet_rescale_ts = nullptr;
  decltype(&::av_write_trailer) av_write_trailer = nullptr;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
  decltype(&::avcodec_find_encoder_by_name) avcodec_find_encoder_by_name = nullptr;
  decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
  decltype(&::avcodec_open2) avcodec_open2 = nullptr;
  decltype(&::avcodec_parameters_from_context) avcodec_parameters_from_context = nullptr;
  decltype(&::avcodec_receive_packet) avcodec_receive_packet = nullptr;
  decltype(&::avcodec_send_frame) avcodec_send_frame = nullptr;
  decltype(&::avformat_alloc_output_context2) avformat_alloc_output_context2 = nullptr;
  decltype(&::avformat_free_context) avformat_free_context = nullptr;
  decltype(&::avformat_new_stream) avformat_new_stream = nullptr;
  decltype(&::avformat_write_header) avformat_write_header = nullptr;
  decltype(&::avio_closep) avio_closep = nullptr;
  decltype(&::avio_flush) avio_flush = nullptr;
  decltype(&::avio_open2) avio_open2 = nullptr;
};

void* openLibrary(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

// The libraries of the major versions that the headers describe; throws when one cannot be loaded.
const Av& av() {
  static const Av* loaded = []() -> const Av* {
    void* handles[] = {openLibrary("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR)),
                       openLibrary("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR)),
                       openLibrary("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR))};
    for (void* handle : handles) {
      if (!handle) return nullptr;
    }
    static Av table;
    bool complete = true;
    auto bind = [&](auto& function, const char* name) { complete = bindSymbol(handles, function, name) && complete; };
    bind(table.av_dict_free, "av_dict_free");
    bind(table.av_dict_set, "av_dict_set");
    bind(table.av_frame_alloc, "av_frame_alloc");
    bind(table.av_frame_free, "av_frame_free");
    bind(table.av_frame_get_buffer, "av_frame_get_buffer");
    bind(table.av_frame_make_writable, "av_frame_make_writable");
    bind(table.av_interleaved_write_frame, "av_interleaved_write_frame");
    bind(table.av_log_set_level, "av_log_set_level");
    bind(table.av_packet_alloc, "av_packet_alloc");
    bind(table.av_packet_free, "av_packet_free");
    bind(table.av_packet_rescale_ts, "av_packet_rescale_ts");
    bind(table.av_write_trailer, "av_write_trailer");
    bind(table.avcodec_alloc_context3, "avcodec_alloc_context3");
    bind(table.avcodec_find_encoder_by_name, "avcodec_find_encoder_by_name");
    bind(table.avcodec_free_context, "avcodec_free_context");
    bind(table.avcodec_open2, "avcodec_open2");
    bind(table.avcodec_parameters_from_context, "avcodec_parameters_from_context");
    bind(table.avcodec_receive_packet, "avcodec_receive_packet");
    bind(table.avcodec_send_frame, "avcodec_send_frame");
    bind(table.avformat_alloc_output_context2, "avformat_alloc_output_context2");
    bind(table.avformat_free_context, "avformat_free_context");
    bind(table.avformat_new_stream, "avformat_new_stream");
    bind(table.avformat_write_header, "avformat_write_header");
    bind(table.avio_closep, "avio_closep");
    bind(table.avio_flush, "avio_flush");
    bind(table.avio_open2, "avio_open2");
    return complete ? &table : nullptr;
  }();
  if (!loaded) fail("MFStartup", AVERROR(ENOSYS));
  return *loaded;
}

// The libraries' own messages would reach standard error; the writer keeps quiet.
void quietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] { av().av_log_set_level(AV_LOG_QUIET); });
}

std::uint8_t clampByte(double value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
}

}  // namespace video_local
}  // namespace

std::uint32_t Mp4Settings::bitrate() const {
  if (requestedBitrate != 0) return requestedBitrate;
  const double factor = quality == 0 ? 0.04 : quality == 1 ? 0.08 : quality == 2 ? 0.15 : 0.3;
  double rate = static_cast<double>(height) * static_cast<double>(width) * frameRate * factor;
  if (codec == 1) rate *= 0.6;
  return static_cast<std::uint32_t>(std::clamp(rate, 500'000.0, 160'000'000.0));
}

FrameRateRatio toFrameRateRatio(double fps) {
  if (!std::isfinite(fps) || fps < 1.0 || fps > 240.0) throw std::runtime_error("Video frame rate must be 1..240 fps");
  const double a = fps * 1001.0 / 1000.0;
  if (std::fabs(a - std::round(a)) < 0.001 && std::fabs(fps - std::round(fps)) > 0.001) {
    return {static_cast<std::uint32_t>(std::lround(a) * 1000), 1001};
  }
  if (std::fabs(fps - std::round(fps)) < 1e-6) return {static_cast<std::uint32_t>(std::lround(fps)), 1};
  return {static_cast<std::uint32_t>(std::lround(fps * 1000.0)), 1000};
}

SampleTime sampleTime(std::uint64_t frame, FrameRateRatio ratio) {
  const std::uint64_t num = ratio.numerator;
  const std::uint64_t den = ratio.denominator;
  const std::uint64_t time = frame * den * video_local::kTicksPerSecond / num;
  const std::uint64_t end = (frame * video_local::kTicksPerSecond + video_local::kTicksPerSecond) * den / num;
  return {time, end - time};
}

void bgraToNv12(const std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height,
                std::uint8_t* nv12) {
  std::uint8_t* luma = nv12;
  std::uint8_t* chroma = nv12 + static_cast<std::size_t>(width) * height;
  auto rowPairs = [&](const tbb::blocked_range<std::uint32_t>& range) {
    for (std::uint32_t pair = range.begin(); pair != range.end(); ++pair) {
      for (std::uint32_t y = pair * 2; y < pair * 2 + 2; ++y) {
        const std::uint8_t* row = pixels + y * stride;
        std::uint8_t* out = luma + static_cast<std::size_t>(y) * width;
        for (std::uint32_t x = 0; x < width; ++x) {
          const double b = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2];
          out[x] = video_local::clampByte((0.7152 * g + 0.2126 * r + 0.0722 * b) * 219.0 / 255.0 + 16.0 + 0.5);
        }
      }
      const std::uint8_t* top = pixels + static_cast<std::size_t>(pair) * 2 * stride;
      const std::uint8_t* bottom = top + stride;
      std::uint8_t* out = chroma + static_cast<std::size_t>(pair) * width;
      for (std::uint32_t x = 0; x < width; x += 2) {
        const std::uint8_t* p[4] = {top + x * 4, top + x * 4 + 4, bottom + x * 4, bottom + x * 4 + 4};
        const double b = (p[0][0] + p[1][0] + p[2][0] + p[3][0]) * 0.25;
        const double g = (p[0][1] + p[1][1] + p[2][1] + p[3][1]) * 0.25;
        const double r = (p[0][2] + p[1][2] + p[2][2] + p[3][2]) * 0.25;
        const double l = g * 0.7152 + r * 0.2126 + b * 0.0722;
        out[x] = video_local::clampByte((b - l) / 1.8556 * 224.0 / 255.0 + 128.0 + 0.5);
        out[x + 1] = video_local::clampByte((r - l) / 1.5748 * 224.0 / 255.0 + 128.0 + 0.5);
      }
    }
  };
  parallelForRange(tbb::blocked_range<std::uint32_t>(0, height / 2, 16), rowPairs);
}

struct Mp4Writer::State {
  Mp4Settings settings;
  FrameRateRatio ratio;
  std::uint64_t frames = 0;
  fs::path finalPath;
  fs::path partialPath;
  std::optional<File> partialFile;  // holds the lock on the partial file
  bool finished = false;
  std::vector<std::uint8_t> nv12;
  AVFormatContext* format = nullptr;
  AVCodecContext* encoder = nullptr;
  AVStream* stream = nullptr;

  // Frees the encoder and the muxer; the file is closed without its index.
  void release() {
    if (encoder) video_local::av().avcodec_free_context(&encoder);
    if (format) {
      if (format->pb) video_local::av().avio_closep(&format->pb);
      video_local::av().avformat_free_context(format);
      format = nullptr;
    }
    stream = nullptr;
  }
  ~State() { release(); }

  // Deletes the partial file while it is this writer's own.
  void removePartial() {
    std::error_code ignored;
    if (partialFile && partialFile->isLinkedAt(partialPath)) fs::remove(partialPath, ignored);
  }

  // Takes every packet the encoder has ready and writes it into the file.
  void drain(const char* step) {
    AVPacket* packet = video_local::av().av_packet_alloc();
    if (!packet) video_local::fail("MFCreateSample", AVERROR(ENOMEM));
    for (;;) {
      const int got = video_local::av().avcodec_receive_packet(encoder, packet);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
      if (got < 0) {
        video_local::av().av_packet_free(&packet);
        video_local::fail(step, got);
      }
      packet->duration = 1;  // one tick of the frame-rate time base
      video_local::av().av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      const int written = video_local::av().av_interleaved_write_frame(format, packet);
      if (written < 0) {
        video_local::av().av_packet_free(&packet);
        video_local::fail(step, written);
      }
    }
    video_local::av().av_packet_free(&packet);
  }
};

Mp4Writer::Mp4Writer() = default;
Mp4Writer::Mp4Writer(Mp4Writer&& other) noexcept = default;

Mp4Writer& Mp4Writer::operator=(Mp4Writer&& other) noexcept {
  if (this != &other) {
    Mp4Writer abandoned(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Mp4Writer::~Mp4Writer() {
  if (!state_) return;
  if (!state_->finished) {
    state_->release();
    state_->removePartial();
  }
  state_.reset();
}

Mp4Writer Mp4Writer::open(const fs::path& path, const Mp4Settings& settings) {
  const bool hevc = settings.codec == 1;
  const std::uint32_t w = settings.width, h = settings.height;
  if (hevc) {
    if (w % 2 != 0 || h % 2 != 0 || w < 16 || w > 8192 || h < 16 || h > 4320) {
      throw std::runtime_error("HEVC size must be even, from 16x16 up to 8192x4320");
    }
  } else if (w % 2 != 0 || h % 2 != 0 || w < 16 || w > 4096 || h < 16 || h > 2304) {
    throw std::runtime_error("MP4 size must be even, from 16x16 up to 4096x2304");
  }
  if (hevc && !video_local::av().avcodec_find_encoder_by_name("libx265")) {
    throw std::runtime_error(
        "No H.265 / HEVC encoder is installed (Media Foundation): use H.264, or install a GPU driver with a "
        "hardware HEVC encoder or the HEVC Video Extensions");
  }
  // The extension runs from the name's last dot, so that a file named ".mp4" is an MP4 file too
  // (the standard library gives such a name no extension at all).
  const std::string name = path.filename().string();
  const std::size_t dot = name == "." || name == ".." ? std::string::npos : name.find_last_of('.');
  if (dot == std::string::npos || !asciiEqualsIgnoreCase(name.substr(dot), ".mp4")) {
    throw std::runtime_error("Video output must be an .mp4 file");
  }
  video_local::quietLibraries();

  Mp4Writer writer;
  writer.state_ = std::make_unique<State>();
  State& s = *writer.state_;
  s.settings = settings;
  s.ratio = toFrameRateRatio(settings.frameRate);
  s.finalPath = fs::absolute(path);
  s.partialPath = fs::path(s.finalPath).replace_filename(name.substr(0, dot) + ".partial.mp4");
  std::error_code ignored;
  // A folder in the video's place can never be replaced by it: refused now, as opening the file there
  // is, rather than after the whole video has been rendered.
  if (fs::is_directory(fs::symlink_status(s.finalPath, ignored))) video_local::fail("MFCreateSinkWriterFromURL", AVERROR(EISDIR));
  s.partialFile = video_local::claimPartialFile(s.partialPath);

  // A failed start leaves nothing on disk: the partial file the muxer may have created goes too.
  try {
    // The file, opened as a plain local file whatever its name holds (no other protocol).
    video_local::check("MFCreateSinkWriterFromURL", video_local::av().avformat_alloc_output_context2(&s.format, nullptr, "mp4", nullptr));
    AVDictionary* ioOptions = nullptr;
    video_local::av().av_dict_set(&ioOptions, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + s.partialPath.string();
    const int opened = video_local::av().avio_open2(&s.format->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &ioOptions);
    video_local::av().av_dict_free(&ioOptions);
    video_local::check("MFCreateSinkWriterFromURL", opened);

    const char* addStream = hevc ? "AddStream (HEVC encoder)" : "AddStream (H.264 encoder)";
    const AVCodec* codec = video_local::av().avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec) video_local::fail(addStream, AVERROR_ENCODER_NOT_FOUND);
    s.encoder = video_local::av().avcodec_alloc_context3(codec);
    if (!s.encoder) video_local::fail("MFCreateMediaType", AVERROR(ENOMEM));
    AVCodecContext& e = *s.encoder;
    e.width = static_cast<int>(w);
    e.height = static_cast<int>(h);
    e.time_base = AVRational{static_cast<int>(s.ratio.denominator), static_cast<int>(s.ratio.numerator)};
    e.framerate = AVRational{static_cast<int>(s.ratio.numerator), static_cast<int>(s.ratio.denominator)};
    e.sample_aspect_ratio = AVRational{1, 1};
    e.pix_fmt = hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    e.bit_rate = settings.bitrate();
    e.profile = hevc ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_HIGH;
    e.color_primaries = AVCOL_PRI_BT709;
    e.color_trc = AVCOL_TRC_BT709;
    e.colorspace = AVCOL_SPC_BT709;
    e.color_range = AVCOL_RANGE_MPEG;
    if (s.format->oformat->flags & AVFMT_GLOBALHEADER) e.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* codecOptions = nullptr;
    video_local::av().av_dict_set(&codecOptions, "preset", "medium", 0);
    video_local::av().av_dict_set(&codecOptions, "profile", hevc ? "main" : "high", 0);
    if (hevc) video_local::av().av_dict_set(&codecOptions, "x265-params", "log-level=none", 0);
    const int started = video_local::av().avcodec_open2(s.encoder, codec, &codecOptions);
    video_local::av().av_dict_free(&codecOptions);
    video_local::check(addStream, started);
    s.stream = video_local::av().avformat_new_stream(s.format, nullptr);
    if (!s.stream) video_local::fail(addStream, AVERROR(ENOMEM));

    video_local::check("SetInputMediaType (NV12)", video_local::av().avcodec_parameters_from_context(s.stream->codecpar, s.encoder));
    s.stream->time_base = e.time_base;
    s.stream->avg_frame_rate = e.framerate;
    s.stream->sample_aspect_ratio = e.sample_aspect_ratio;
    video_local::check("BeginWriting", video_local::av().avformat_write_header(s.format, nullptr));
  } catch (...) {
    s.release();
    s.removePartial();
    throw;
  }
  s.nv12.resize(static_cast<std::size_t>(w) * h * 3 / 2);
  return writer;
}

void Mp4Writer::addFrame(const std::uint8_t* pixels, std::size_t stride) {
  if (!state_) throw std::logic_error("The video writer is not open.");
  State& s = *state_;
  if (s.finished) throw std::runtime_error("Video already finished");
  const std::uint32_t w = s.settings.width, h = s.settings.height;
  bgraToNv12(pixels, stride, w, h, s.nv12.data());

  AVFrame* frame = video_local::av().av_frame_alloc();
  if (!frame) video_local::fail("MFCreateMemoryBuffer", AVERROR(ENOMEM));
  struct FrameRef {
    AVFrame* f;
    ~FrameRef() { video_local::av().av_frame_free(&f); }
  } owned{frame};
  frame->format = s.encoder->pix_fmt;
  frame->width = static_cast<int>(w);
  frame->height = static_cast<int>(h);
  frame->color_primaries = AVCOL_PRI_BT709;
  frame->color_trc = AVCOL_TRC_BT709;
  frame->colorspace = AVCOL_SPC_BT709;
  frame->color_range = AVCOL_RANGE_MPEG;
  video_local::check("MFCreateMemoryBuffer", video_local::av().av_frame_get_buffer(frame, 0));
  video_local::check("buffer lock", video_local::av().av_frame_make_writable(frame));

  const std::uint8_t* luma = s.nv12.data();
  const std::uint8_t* chroma = luma + static_cast<std::size_t>(w) * h;
  for (std::uint32_t y = 0; y < h; ++y) std::memcpy(frame->data[0] + y * frame->linesize[0], luma + y * w, w);
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    const std::uint8_t* row = chroma + static_cast<std::size_t>(y) * w;
    if (frame->format == AV_PIX_FMT_NV12) {
      std::memcpy(frame->data[1] + y * frame->linesize[1], row, w);
    } else {  // planar 4:2:0: the same samples, U and V apart
      std::uint8_t* u = frame->data[1] + y * frame->linesize[1];
      std::uint8_t* v = frame->data[2] + y * frame->linesize[2];
      for (std::uint32_t x = 0; x < w / 2; ++x) {
        u[x] = row[x * 2];
        v[x] = row[x * 2 + 1];
      }
    }
  }
  frame->pts = static_cast<std::int64_t>(s.frames);
  video_local::check("WriteSample", video_local::av().avcodec_send_frame(s.encoder, frame));
  s.drain("WriteSample");
  // What the muxer wrote goes to the file now, so that a full disk shows at the frame that does not
  // fit rather than when the file is finished.
  video_local::av().avio_flush(s.format->pb);
  video_local::check("WriteSample", s.format->pb->error);
  ++s.frames;
}

void Mp4Writer::finish() {
  if (!state_) throw std::logic_error("The video writer is not open.");
  State& s = *state_;
  if (s.finished) return;
  if (s.frames == 0) throw std::runtime_error("Video has no frames");
  video_local::check("Finalize", video_local::av().avcodec_send_frame(s.encoder, nullptr));
  s.drain("Finalize");
  video_local::check("Finalize", video_local::av().av_write_trailer(s.format));
  video_local::check("Finalize", video_local::av().avio_closep(&s.format->pb));
  s.release();
  s.finished = true;

  if (renameReplace(s.partialPath, s.finalPath) != 0) {
    // A partial file that is no longer this writer's own is no finished video of this export, and
    // whatever holds the target stays.
    if (!s.partialFile || !s.partialFile->isLinkedAt(s.partialPath))
      throw std::runtime_error("Cannot move the finished video into place");
    // A file in the way is deleted; a folder or anything else that is not a file stays.
    std::error_code ignored;
    const fs::file_status st = fs::symlink_status(s.finalPath, ignored);
    if (fs::is_regular_file(st) || fs::is_symlink(st)) fs::remove(s.finalPath, ignored);
    if (renameReplace(s.partialPath, s.finalPath) != 0) {
      throw std::runtime_error("Cannot move the finished video into place");
    }
  }
  s.partialFile.reset();
}

std::uint64_t Mp4Writer::framesWritten() const { return state_ ? state_->frames : 0; }
fs::path Mp4Writer::finalPath() const { return state_ ? state_->finalPath : fs::path(); }
fs::path Mp4Writer::partialPath() const { return state_ ? state_->partialPath : fs::path(); }

}  // namespace platform
