// How soon the player's window answers input while it renders the sample scene: the time from an
// input event to the screen showing its answer, for the quit button's hover highlight, for F1's
// help card, for Esc closing it, for Tab's hiding of the camera strip, for a camera key (the view
// starts its move to the next camera) and for a right drag (the view turns), at render sizes
// 640x360, 1280x720 and 1920x1080, and in a window of 7680x4320; each on a quiet machine and beside
// one busy process per core ("busy": per core of this program's affinity mask, which the player and
// the busy processes share), which this program starts for the probes and ends after them.
//
// It drives a real window on an X display, so run it under one, for example:
//   xvfb-run -a -s "-screen 0 1920x1200x24" build/bin/bench_ui_latency
// The player beside this program is used, or the one HALVANE_BENCH_PLAYER names (a build to compare
// with); the CPU device's thread count comes from HALVANE_CPU_DEVICE_THREADS as usual. Input goes in
// through xdotool; the answer is seen by grabbing the screen every few milliseconds. Each benchmark
// starts the program once for its size and probes several times; the counters give the median,
// smallest and largest latency. On a shared machine the figures are noisy: compare medians.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <fcntl.h>
#include <sys/types.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "paired_timing.h"
#include "platform/processor_count.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(60);

std::string playerPath() {
  if (const char* chosen = std::getenv("HALVANE_BENCH_PLAYER"); chosen != nullptr && *chosen != '\0') return chosen;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "halvane-player").string();
}

// Runs a program to its end and returns its standard output.
std::string outputOf(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = testsupport::startProgram(argv, {}, fds[1]);
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  if (pid > 0) testsupport::waitProgram(pid);
  return out;
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = testsupport::startProgram(argv);
  if (pid > 0) testsupport::waitProgram(pid);
}

bool firstFrameLogged(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".events.jsonl")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("\"first_frame\"") != std::string::npos) return true;
  }
  return false;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The player, running on the display with its window found.
class Session {
 public:
  // window: the size is the window's (made so once it shows), not the render size.
  Session(int width, int height, bool window)
      : size_(std::to_string(width) + "x" + std::to_string(height) + (window ? " window" : "")) {
    static const fs::path base = fs::temp_directory_path();  // before the player's own TMPDIR is set
    root_ = base / ("ui-latency-" + std::to_string(getpid()) + "-" + size_);
    fs::remove_all(root_);
    for (const char* sub : {"home", "runtime", "tmp", "logs"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    const fs::path sample = fs::path(playerPath()).parent_path().parent_path() / "share" / "sample.halvane";
    std::vector<std::string> arguments = {playerPath(), "--no-settings", "--log-dir", (root_ / "logs").string(),
                                          sample.string()};
    if (!window) arguments.insert(arguments.begin() + 1, {"--resolution", std::to_string(width) + "x" + std::to_string(height)});
    pid_ = testsupport::startProgram(arguments, {}, open("/dev/null", O_WRONLY | O_CLOEXEC));
    const auto until = Clock::now() + kPatience;
    while (!firstFrameLogged(root_ / "logs") && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string id;
    while (id.empty() && Clock::now() < until) {
      std::istringstream ids(outputOf({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid_)}));
      std::getline(ids, id);
      if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (window && !id.empty()) {
      outputOf({"/usr/bin/xdotool", "windowmove", id, "0", "0", "windowsize", id, std::to_string(width), std::to_string(height)});
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    std::istringstream geometry(outputOf({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}));
    for (std::string line; std::getline(geometry, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") window_.x = value;
      if (key == "Y") window_.y = value;
      if (key == "WIDTH") window_.width = value;
      if (key == "HEIGHT") window_.height = value;
    }
    // The window lays out its top bar over the first frames.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~Session() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      testsupport::waitProgram(pid_);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool ready() const { return pid_ > 0 && window_.width > 0; }
  const std::string& size() const { return size_; }
  const Rect& window() const { return window_; }

 private:
  std::string size_;
  fs::path root_;
  pid_t pid_ = -1;
  Rect window_;
};

std::unique_ptr<Session>& session() {
  static std::unique_ptr<Session> current;
  return current;
}

Session& sessionFor(int width, int height, bool window) {
  std::unique_ptr<Session>& s = session();
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + (window ? " window" : "");
  if (!s || s->size() != size) {
    s.reset();
    s = std::make_unique<Session>(width, height, window);
  }
  return *s;
}

QImage grab(const Rect& r) {
  return QGuiApplication::primaryScreen()->grabWindow(0, r.x, r.y, r.width, r.height).toImage();
}

// Waits until the region's pixels satisfy the test; the milliseconds since start, or -1 on time-out.
double waitUntil(const Rect& region, Clock::time_point start, const std::function<bool(const QImage&)>& shows) {
  while (Clock::now() - start < kPatience) {
    if (shows(grab(region))) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  return -1.0;
}

// The top bar's quit button: its face is the bar's colour (28, 28, 28) until the pointer is over it.
bool quitHighlighted(const QImage& image) {
  const QRgb p = image.pixel(2, 2);
  return !(qRed(p) == 28 && qGreen(p) == 28 && qBlue(p) == 28);
}

// The help card: a flat grey panel where the picture was.
bool helpCardShown(const QImage& image) {
  int flat = 0, all = 0;
  for (int x = 0; x < image.width(); x += 8) {
    const QRgb p = image.pixel(x, image.height() / 2);
    ++all;
    const int r = qRed(p), g = qGreen(p), b = qBlue(p);
    if (r >= 30 && r <= 50 && std::abs(r - g) <= 3 && std::abs(g - b) <= 3) ++flat;
  }
  return flat * 10 >= all * 9;
}

// One probe: the input, then the time until the screen shows its answer; afterwards the answer is
// taken back and the probe waits until the screen shows that too.
double hoverProbe(const Session& s) {
  const Rect& w = s.window();
  const int bx = w.x + w.width - 24, by = w.y + 21;
  const Rect face{bx - 14, by - 12, 6, 6};
  xdotool({"mousemove", std::to_string(w.x + w.width * 3 / 10), std::to_string(by)});
  if (waitUntil(face, Clock::now(), [](const QImage& i) { return !quitHighlighted(i); }) < 0) return -1.0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point start = Clock::now();
  xdotool({"mousemove", std::to_string(bx), std::to_string(by)});
  return waitUntil(face, start, quitHighlighted);
}

double helpProbe(const Session& s) {
  const Rect& w = s.window();
  // The card (640 x 670) is centred in the viewport, which lies between the top bar (44) and the camera
  // strip (100); the band crosses its empty foot, 47 pixels above its lower edge.
  const Rect band{w.x + w.width / 2 - 200, w.y + (w.height - 56) / 2 + 288 - 4, 400, 9};
  xdotool({"mousemove", std::to_string(w.x + w.width * 3 / 10), std::to_string(w.y + 21)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point start = Clock::now();
  xdotool({"key", "F1"});
  const double shown = waitUntil(band, start, helpCardShown);
  xdotool({"key", "F1"});
  if (waitUntil(band, Clock::now(), [](const QImage& i) { return !helpCardShown(i); }) < 0) return -1.0;
  return shown;
}

// The camera strip: the frame of its first thumbnail is the accent colour (232, 125, 13), 120 pixels
// above the window's foot, while the strip shows.
bool stripShown(const QImage& image) {
  const QRgb p = image.pixel(image.width() / 2, 0);
  return qRed(p) == 232 && qGreen(p) == 125 && qBlue(p) == 13;
}

double stripProbe(const Session& s) {
  const Rect& w = s.window();
  const Rect frame{w.x + 80, w.y + w.height - 120, 40, 2};
  xdotool({"mousemove", std::to_string(w.x + w.width * 3 / 10), std::to_string(w.y + 21)});
  if (waitUntil(frame, Clock::now(), stripShown) < 0) return -1.0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point start = Clock::now();
  xdotool({"key", "Tab"});
  const double hidden = waitUntil(frame, start, [](const QImage& i) { return !stripShown(i); });
  xdotool({"key", "Tab"});
  if (waitUntil(frame, Clock::now(), stripShown) < 0) return -1.0;
  return hidden;
}

// Esc closes the help card: F1 shows it (waited for, not timed), then Esc is timed to its hiding.
double escapeProbe(const Session& s) {
  const Rect& w = s.window();
  const Rect band{w.x + w.width / 2 - 200, w.y + (w.height - 56) / 2 + 288 - 4, 400, 9};
  xdotool({"mousemove", std::to_string(w.x + w.width * 3 / 10), std::to_string(w.y + 21)});
  xdotool({"key", "F1"});
  if (waitUntil(band, Clock::now(), helpCardShown) < 0) return -1.0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point start = Clock::now();
  xdotool({"key", "Escape"});
  return waitUntil(band, start, [](const QImage& i) { return !helpCardShown(i); });
}

// The picture of the view: a grid of points over the middle of the viewport (between the top bar and
// the camera strip), as luma.
std::vector<int> viewSamples(const QImage& image) {
  std::vector<int> v;
  for (int y = image.height() / 8; y < image.height() * 7 / 8; y += image.height() / 16) {
    for (int x = image.width() / 8; x < image.width() * 7 / 8; x += image.width() / 16) {
      const QRgb p = image.pixel(x, y);
      v.push_back((qRed(p) * 2 + qGreen(p) * 5 + qBlue(p)) / 8);
    }
  }
  return v;
}

// The viewport's picture changed from `before` by more than a resting view's refinement changes it.
bool viewChanged(const std::vector<int>& before, const QImage& now) {
  const std::vector<int> after = viewSamples(now);
  int changed = 0;
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) changed += std::abs(before[i] - after[i]) > 24 ? 1 : 0;
  return changed * 8 >= static_cast<int>(before.size());
}

Rect viewport(const Session& s) {
  const Rect& w = s.window();
  return {w.x + w.width / 8, w.y + 44, w.width * 3 / 4, w.height - 44 - 120};
}

// Waits until the view has rested (its picture unchanged for half a second), then gives its picture.
std::vector<int> restedView(const Rect& region) {
  std::vector<int> last = viewSamples(grab(region));
  Clock::time_point stableSince = Clock::now();
  const Clock::time_point until = Clock::now() + kPatience;
  while (Clock::now() < until && Clock::now() - stableSince < std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<int> now = viewSamples(grab(region));
    if (now != last) {
      last = std::move(now);
      stableSince = Clock::now();
    }
  }
  return last;
}

// A camera key: "2" and "1" in turn, each starting the view's move to that camera.
double cameraKeyProbe(const Session& s) {
  static int next = 2;
  const Rect region = viewport(s);
  const std::vector<int> before = restedView(region);
  const Clock::time_point start = Clock::now();
  xdotool({"key", std::to_string(next)});
  next = next == 2 ? 1 : 2;
  return waitUntil(region, start, [&](const QImage& i) { return viewChanged(before, i); });
}

// A right drag of 60 pixels across the view turns it.
double dragProbe(const Session& s) {
  const Rect region = viewport(s);
  const int cx = region.x + region.width / 2, cy = region.y + region.height / 2;
  xdotool({"mousemove", std::to_string(cx), std::to_string(cy)});
  const std::vector<int> before = restedView(region);
  xdotool({"mousedown", "3"});
  const Clock::time_point start = Clock::now();
  xdotool({"mousemove", std::to_string(cx + 60), std::to_string(cy)});
  const double ms = waitUntil(region, start, [&](const QImage& i) { return viewChanged(before, i); });
  xdotool({"mouseup", "3"});
  return ms;
}

// One busy process per core this program may run on (a loop that never waits), for as long as it
// lives, ended by its id. The processes keep this program's affinity, as does the player: under
// `taskset -c 2-7` six of them share those six cores with the player.
class BusyCores {
 public:
  BusyCores() {
    const unsigned cores = platform::usableProcessorCount();
    for (unsigned i = 0; i < cores; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long n = 0;
        while (true) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  std::size_t count() const { return pids_.size(); }
  ~BusyCores() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

void latency(benchmark::State& state, int width, int height, double (*probe)(const Session&), bool window = false,
             bool busy = false) {
  if (std::getenv("DISPLAY") == nullptr || !fs::exists("/usr/bin/xdotool")) {
    state.SkipWithError("needs an X display and xdotool (run under xvfb-run)");
    return;
  }
  Session& s = sessionFor(width, height, window);
  if (!s.ready()) {
    state.SkipWithError("the player's window did not appear");
    return;
  }
  std::unique_ptr<BusyCores> others;
  if (busy) {
    others = std::make_unique<BusyCores>();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the player's frames meet the load
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const double ms = probe(s);
    if (ms < 0) {
      state.SkipWithError("the window did not answer within a minute");
      break;
    }
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  if (samples.empty()) return;
  state.counters["median_ms"] = bench::medianOf(samples);
  state.counters["min_ms"] = *std::min_element(samples.begin(), samples.end());
  state.counters["max_ms"] = *std::max_element(samples.begin(), samples.end());
  if (others) state.counters["busy_processes"] = static_cast<double>(others->count());
}

constexpr int kProbes = 5;

}  // namespace

#define UI_LATENCY_SIZE(size, w, h)                                                                         \
  BENCHMARK_CAPTURE(latency, hover_##size, w, h, hoverProbe)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(latency, help_##size, w, h, helpProbe)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond);   \
  BENCHMARK_CAPTURE(latency, escape_##size, w, h, escapeProbe)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(latency, strip_##size, w, h, stripProbe)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(latency, camera_key_##size, w, h, cameraKeyProbe)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(latency, drag_##size, w, h, dragProbe)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(latency, hover_##size##_busy, w, h, hoverProbe, false, true)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(latency, help_##size##_busy, w, h, helpProbe, false, true)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(latency, escape_##size##_busy, w, h, escapeProbe, false, true)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(latency, camera_key_##size##_busy, w, h, cameraKeyProbe, false, true)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(latency, drag_##size##_busy, w, h, dragProbe, false, true)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond)

UI_LATENCY_SIZE(640x360, 640, 360);
UI_LATENCY_SIZE(1280x720, 1280, 720);
UI_LATENCY_SIZE(1920x1080, 1920, 1080);
// A window of 7680x4320 at the render size the player picks for it (the display must hold it).
BENCHMARK_CAPTURE(latency, hover_window_7680x4320, 7680, 4320, hoverProbe, true)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(latency, help_window_7680x4320, 7680, 4320, helpProbe, true)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(latency, strip_window_7680x4320, 7680, 4320, stripProbe, true)->UseManualTime()->Iterations(kProbes)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  session().reset();
  benchmark::Shutdown();
  return 0;
}
