// What the frames show when a moving view stops: thin posts standing on the floor, and the floor's
// texture. Prints figures; asserts nothing.
//
// The sample room with a row of posts (1.5 cm square, a metre high) standing on its floor,
// drawn as the player draws it at 320 x 180 on 8 threads, the governor at its floor (so the moving
// frames are traced at its smallest scale and upscaled). A frame starts every --frame-ms (default 100)
// milliseconds of the real clock, as in a hidden run of the player at that rate. The view swings to
// and fro for --moving (default 60) frames, then stays where the last of them left it
// for --after (default 8) frames. Each of those frames, the last moving one first, is compared with a
// reference of the still view (the viewport denoiser off, --reference samples, default 2048), in linear
// light decoded from the 8-bit display images:
//   trace        the trace size, and "fsr" when the upscaler brought it to the output
//   samples      the samples the frame's accumulation holds
//   detail       the Laplacian energy of the floor's luminance over the reference's, on 2 x 2 blocks of
//                pixels (blocks whose 3 x 3 neighbourhood is all floor): the planks' seams count, a
//                frame's own grain less; the reference's grain is taken out of its energy with the image
//                of a quarter of its samples (whose grain's energy is four times as large)
//   fine         the same on single pixels, where a frame's own grain weighs much more
//   posts        the mean luminance over the pixels the posts cover, over the reference's
//   beside       the same over the floor pixels within 3 pixels of a post (a double of a post, or its
//                shadow lost, moves it off 1)
//   contr        how much darker the posts are than the floor beside them, over the same of the reference
//                (1: whole posts; 0: gone)
//   floor, mean  the mean luminance of the floor and of the whole image over the reference's
//   rms          the root-mean-square luminance error per pixel
// The masks come from the scene's instances: each pixel's 4 x 4 rays against their bounding boxes (the
// floor a plane), the nearest hit counts. The reference is kept beside the room's folder for the next
// run (delete it after a change of the trace). --out DIR writes the reference, the masks over it and the
// frames as PNG files.
//
//   bench_moving_stop [--frame-ms MS] [--moving N] [--after N] [--reference N] [--out DIR]

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "documents/camera_basis.h"
#include "platform/imaging.h"
#include "player_room.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 320, kHeight = 180, kThreads = 8;
constexpr std::size_t kPixels = std::size_t{kWidth} * kHeight;
constexpr std::uint32_t kWoodMesh = 3;  // the sample's wood mesh: a unit box
constexpr float kPostSide = 0.015f, kPostHeight = 1.0f;
// The posts' feet: on the open floor between the Entrance camera and the window, 2 to 3.5 m away.
constexpr std::array<std::array<float, 2>, 5> kPostFeet = {{{2.2f, 1.6f}, {2.6f, 1.9f}, {3.0f, 1.5f}, {3.3f, 2.0f}, {2.7f, 2.4f}}};

using F3 = std::array<float, 3>;

struct Box {
  F3 low, high;
  bool floor = false, post = false;
};

// The sample's spec with the posts added, and every instance's bounding box.
testsupport::ScenePackageSpec postSpec(std::vector<Box>& boxes) {
  testsupport::ScenePackageSpec spec = testsupport::samplePackageSpec();
  const std::size_t sampleInstances = spec.olr.instances.size();
  for (const auto& [x, y] : kPostFeet) {
    testsupport::OlrInstance post;
    post.mesh = kWoodMesh;
    post.transform = {kPostSide, 0, 0, x - kPostSide / 2, 0, kPostSide, 0, y - kPostSide / 2, 0, 0, kPostHeight, 0};
    spec.olr.instances.push_back(post);
  }
  for (std::size_t i = 0; i < spec.olr.instances.size(); ++i) {
    const testsupport::OlrInstance& instance = spec.olr.instances[i];
    F3 low{3e38f, 3e38f, 3e38f}, high{-3e38f, -3e38f, -3e38f};
    for (const auto& p : spec.olr.meshes[instance.mesh].positions) {
      for (int a = 0; a < 3; ++a) {
        const float v = instance.transform[4 * a + a] * p[a] + instance.transform[4 * a + 3];
        low[a] = std::min(low[a], v);
        high[a] = std::max(high[a], v);
      }
    }
    boxes.push_back({low, high, i == 0, i >= sampleInstances});
  }
  return spec;
}

// The distance along the ray to the box, or a negative value.
float hit(const Box& b, const F3& o, const F3& d) {
  float near = 0.0f, far = 3e38f;
  for (int a = 0; a < 3; ++a) {
    if (std::fabs(d[a]) < 1e-12f) {
      if (o[a] < b.low[a] || o[a] > b.high[a]) return -1.0f;
      continue;
    }
    float t0 = (b.low[a] - o[a]) / d[a], t1 = (b.high[a] - o[a]) / d[a];
    if (t0 > t1) std::swap(t0, t1);
    near = std::max(near, t0);
    far = std::min(far, t1);
  }
  return near <= far ? near : -1.0f;
}

enum Label : std::uint8_t { kOther, kFloor, kPost, kBeside };

// Each pixel's label: the posts where any of its 16 rays meets a post first, the floor where all meet
// the floor first; then the floor pixels within 3 pixels of a post are "beside".
std::vector<Label> labels(const Renderer::FrameCamera& c, const std::vector<Box>& boxes) {
  std::vector<Label> out(kPixels, kOther);
  const float tanX = c.tanHalfFov, tanY = c.tanHalfFov / c.aspect;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      int floors = 0, posts = 0;
      for (int s = 0; s < 16; ++s) {
        const float px = x + (s % 4 + 0.5f) / 4.0f, py = y + (s / 4 + 0.5f) / 4.0f;
        const float sx = (px / kWidth * 2.0f - 1.0f) * tanX, sy = (1.0f - py / kHeight * 2.0f) * tanY;
        F3 d;
        for (int a = 0; a < 3; ++a) d[a] = c.forward[a] + sx * c.right[a] + sy * c.up[a];
        float best = 3e38f;
        const Box* first = nullptr;
        for (const Box& b : boxes) {
          const float t = hit(b, c.eye, d);
          if (t >= 0.0f && t < best) best = t, first = &b;
        }
        if (first != nullptr && first->floor) ++floors;
        if (first != nullptr && first->post) ++posts;
      }
      out[std::size_t{y} * kWidth + x] = posts > 0 ? kPost : floors == 16 ? kFloor : kOther;
    }
  }
  std::vector<Label> marked = out;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      if (out[std::size_t{y} * kWidth + x] != kFloor) continue;
      bool near = false;
      for (int dy = -3; dy <= 3 && !near; ++dy) {
        for (int dx = -3; dx <= 3 && !near; ++dx) {
          const int nx = static_cast<int>(x) + dx, ny = static_cast<int>(y) + dy;
          near = nx >= 0 && ny >= 0 && nx < static_cast<int>(kWidth) && ny < static_cast<int>(kHeight) &&
                 out[static_cast<std::size_t>(ny) * kWidth + static_cast<std::size_t>(nx)] == kPost;
        }
      }
      if (near) marked[std::size_t{y} * kWidth + x] = kBeside;
    }
  }
  return marked;
}

double linearOf(std::uint8_t byte) {
  const double v = byte / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// The luminance of each pixel of a displayed image, in linear light.
std::vector<double> luminance(const std::vector<unsigned char>& bytes) {
  std::vector<double> out(kPixels, 0.0);
  for (std::size_t i = 0; i < kPixels && 4 * i + 2 < bytes.size(); ++i) {
    out[i] = 0.2126 * linearOf(bytes[4 * i]) + 0.7152 * linearOf(bytes[4 * i + 1]) + 0.0722 * linearOf(bytes[4 * i + 2]);
  }
  return out;
}

struct Figures {
  double fine = 0, detail = 0, posts = 0, beside = 0, contrast = 0, floor = 0, mean = 0, rms = 0;
};

// The Laplacian energy of the luminance over the floor, on the image's pixels (step 1) or on 2 x 2
// blocks of them (step 2: the reference's grain weighs less there, the planks' seams still count).
double laplacianEnergy(const std::vector<double>& l, const std::vector<Label>& mask, std::uint32_t step) {
  const std::uint32_t w = kWidth / step, h = kHeight / step;
  std::vector<double> v(std::size_t{w} * h, 0.0);
  std::vector<bool> floor(std::size_t{w} * h, true);
  for (std::uint32_t y = 0; y < h * step; ++y) {
    for (std::uint32_t x = 0; x < w * step; ++x) {
      const std::size_t i = std::size_t{y / step} * w + x / step;
      v[i] += l[std::size_t{y} * kWidth + x] / (step * step);
      if (mask[std::size_t{y} * kWidth + x] != kFloor) floor[i] = false;
    }
  }
  double sum = 0;
  for (std::uint32_t y = 1; y + 1 < h; ++y) {
    for (std::uint32_t x = 1; x + 1 < w; ++x) {
      bool all = true;
      for (int dy = -1; dy <= 1 && all; ++dy) {
        for (int dx = -1; dx <= 1 && all; ++dx) all = floor[(y + dy) * w + x + dx];
      }
      if (!all) continue;
      const std::size_t i = std::size_t{y} * w + x;
      const double lap = 4 * v[i] - v[i - 1] - v[i + 1] - v[i - w] - v[i + w];
      sum += lap * lap;
    }
  }
  return sum;
}

double meanOver(const std::vector<double>& l, const std::vector<Label>& mask, Label label) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < kPixels; ++i) {
    if (mask[i] == label) sum += l[i], ++n;
  }
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

// The Laplacian energies of the reference without its grain: from the reference and one of a quarter
// of its samples, whose grain's energy is four times as large (signal = (4 E(N) - E(N/4)) / 3); the
// reference's own where no such image is kept.
struct ReferenceEnergy {
  double fine = 0, coarse = 0;
};

Figures figuresOf(const std::vector<double>& image, const std::vector<double>& reference, const std::vector<Label>& mask,
                  const ReferenceEnergy& signal) {
  Figures f;
  f.fine = laplacianEnergy(image, mask, 1) / std::max(signal.fine, 1e-12);
  f.detail = laplacianEnergy(image, mask, 2) / std::max(signal.coarse, 1e-12);
  f.posts = meanOver(image, mask, kPost) / std::max(meanOver(reference, mask, kPost), 1e-12);
  f.beside = meanOver(image, mask, kBeside) / std::max(meanOver(reference, mask, kBeside), 1e-12);
  f.contrast = (meanOver(image, mask, kBeside) - meanOver(image, mask, kPost)) /
               std::max(meanOver(reference, mask, kBeside) - meanOver(reference, mask, kPost), 1e-12);
  f.floor = meanOver(image, mask, kFloor) / std::max(meanOver(reference, mask, kFloor), 1e-12);
  double sum = 0, imageSum = 0, referenceSum = 0;
  for (std::size_t i = 0; i < kPixels; ++i) {
    sum += (image[i] - reference[i]) * (image[i] - reference[i]);
    imageSum += image[i];
    referenceSum += reference[i];
  }
  f.mean = imageSum / std::max(referenceSum, 1e-12);
  f.rms = std::sqrt(sum / kPixels);
  return f;
}

void writePng(const fs::path& path, std::vector<unsigned char> bytes) {
  bytes.resize(kPixels * 4);
  for (std::size_t i = 0; i < kPixels; ++i) bytes[4 * i + 3] = 255;
  platform::EncodeOptions options;
  options.format = platform::ImageFormat::png;
  const std::string png = platform::encodeImage({kWidth, kHeight, platform::PixelLayout::rgba8, bytes.data(), 0}, options);
  std::ofstream(path, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
}

// The turn of moving frame k: to and fro over 10 steps of kOrbitPerFrame, moving on at every frame.
float swing(int k) { return bench::kOrbitPerFrame * static_cast<float>(5 - std::abs(k % 20 - 10)); }

// The camera turned by `turn` radians about a point 2 m ahead of its eye (the eye moves sideways, so
// near things pass in front of far ones, and stays in the room).
CameraState turned(const CameraState& start, float turn) {
  const CameraBasis b = cameraBasisFromAngles(start.azimuth, start.elevation, start.roll);
  const float cs = std::cos(turn), sn = std::sin(turn);
  const auto rotate = [&](const Vector3f& v) { return Vector3f{cs * v[0] - sn * v[1], sn * v[0] + cs * v[1], v[2]}; };
  Vector3f eye, pivot;
  for (int a = 0; a < 3; ++a) eye[a] = start.focus[a] + start.distance * b.back[a];
  for (int a = 0; a < 3; ++a) pivot[a] = eye[a] + 2.0f * b.forward[a];
  const Vector3f arm = rotate(Vector3f{eye[0] - pivot[0], eye[1] - pivot[1], eye[2] - pivot[2]});
  const Vector3f back = rotate(b.back);
  CameraState c = start;
  c.azimuth += turn;
  for (int a = 0; a < 3; ++a) c.focus[a] = pivot[a] + arm[a] - start.distance * back[a];
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  double frameMs = 100.0;
  int moving = 60, after = 8, referenceSamples = 2048;
  fs::path out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--frame-ms") frameMs = std::stod(v);
    else if (a == "--moving") moving = std::stoi(v);
    else if (a == "--after") after = std::stoi(v);
    else if (a == "--reference") referenceSamples = std::stoi(v);
    else if (a == "--out") out = v;
  }
  std::vector<Box> boxes;
  const testsupport::ScenePackageSpec spec = postSpec(boxes);

  bench::PlayerRoom player("bench-moving-stop", kWidth, kHeight, kThreads, true, true, &spec);
  Renderer& r = *player.renderer;
  const CameraState stop = turned(player.room->camera, swing(moving - 1));
  auto next = std::chrono::steady_clock::now();
  const auto frameAt = [&](const CameraState& view) {
    std::this_thread::sleep_until(next);
    next = std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(frameMs * 1000.0));
    r.draw(view, {0, 0, 0}, player.room->lighting);
  };
  struct Shown {
    std::vector<unsigned char> bytes;
    std::array<std::uint32_t, 2> trace;
    bool fsr;
    std::uint32_t samples;
  };
  std::vector<Shown> shown;
  for (int k = 0; k < moving; ++k) frameAt(turned(player.room->camera, swing(k)));
  shown.push_back({bench::displayed(r), r.traceSizeGovernor().traceSize(), r.upscaler().inUse(), r.accumulatedSamples()});
  for (int k = 0; k < after; ++k) {
    frameAt(stop);
    shown.push_back(
        {bench::displayed(r), r.traceSizeGovernor().traceSize(), r.upscaler().inUse(), r.accumulatedSamples()});
  }
  const std::vector<Label> mask = labels(r.frameCameraState().frameCamera(), boxes);

  // The references do not depend on the moving frames: kept beside the room for the next run of the
  // same build, with the image of a quarter of the samples on the way.
  const auto keptPath = [&](int samples) {
    return player.room->folder.parent_path() / ("bench-moving-stop-reference-" + std::to_string(samples) + ".rgba");
  };
  const auto readKept = [&](int samples, std::vector<unsigned char>& bytes) {
    bytes.assign(kPixels * 4, 0);
    const fs::path path = keptPath(samples);
    if (!fs::exists(path) || fs::file_size(path) != bytes.size()) return false;
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return true;
  };
  const auto keep = [&](int samples, std::vector<unsigned char> bytes) {
    bytes.resize(kPixels * 4);
    std::ofstream(keptPath(samples), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  std::vector<unsigned char> referenceBytes, quarterBytes;
  if (!readKept(referenceSamples, referenceBytes)) {
    bench::PlayerRoom still("bench-moving-stop-still", kWidth, kHeight, kThreads, false, false, &spec);
    still.renderer->setAdaptiveEnabled(false);
    for (int i = 1; i <= referenceSamples; ++i) {
      still.renderer->draw(stop, {0, 0, 0}, still.room->lighting);
      if (i == referenceSamples / 4) keep(i, bench::displayed(*still.renderer));
    }
    referenceBytes = bench::displayed(*still.renderer);
    keep(referenceSamples, referenceBytes);
  }
  const std::vector<double> reference = luminance(referenceBytes);
  ReferenceEnergy signal{laplacianEnergy(reference, mask, 1), laplacianEnergy(reference, mask, 2)};
  const bool quarter = readKept(referenceSamples / 4, quarterBytes);
  if (quarter) {
    const std::vector<double> q = luminance(quarterBytes);
    signal.fine = (4 * signal.fine - laplacianEnergy(q, mask, 1)) / 3;
    signal.coarse = (4 * signal.coarse - laplacianEnergy(q, mask, 2)) / 3;
  }

  std::size_t counts[4] = {};
  for (Label l : mask) ++counts[l];
  std::printf("frame %.0f ms, %d moving frames, reference %d samples%s; pixels: floor %zu, posts %zu, beside %zu\n", frameMs,
              moving, referenceSamples, quarter ? " (its grain taken out)" : "", counts[kFloor], counts[kPost], counts[kBeside]);
  std::printf("%-14s %-12s %7s %7s %7s %7s %7s %7s %7s %7s %7s\n", "frame", "trace", "samples", "detail", "fine", "posts", "beside",
              "contr", "floor", "mean", "rms");
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const Figures f = figuresOf(luminance(shown[i].bytes), reference, mask, signal);
    const std::string name = i == 0 ? "last moving" : "still " + std::to_string(i);
    const std::string trace = std::to_string(shown[i].trace[0]) + "x" + std::to_string(shown[i].trace[1]) + (shown[i].fsr ? " fsr" : "");
    std::printf("%-14s %-12s %7u %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %7.4f\n", name.c_str(), trace.c_str(), shown[i].samples,
                f.detail, f.fine, f.posts, f.beside, f.contrast, f.floor, f.mean, f.rms);
  }
  if (!out.empty()) {
    fs::create_directories(out);
    writePng(out / "reference.png", referenceBytes);
    std::vector<unsigned char> masked = referenceBytes;
    for (std::size_t i = 0; i < kPixels; ++i) {
      if (mask[i] == kPost) masked[4 * i] = 255, masked[4 * i + 1] = 0, masked[4 * i + 2] = 0;
      if (mask[i] == kBeside) masked[4 * i + 2] = 255;
      if (mask[i] == kOther) masked[4 * i] /= 3, masked[4 * i + 1] /= 3, masked[4 * i + 2] /= 3;
    }
    writePng(out / "masks.png", masked);
    for (std::size_t i = 0; i < shown.size(); ++i) writePng(out / ("frame-" + std::to_string(i) + ".png"), shown[i].bytes);
  }
  return 0;
}
