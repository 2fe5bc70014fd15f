// Grabs the screen of the display it runs on into a PNG file once the player has drawn its first
// frame: waits until an event log in the given folder holds the first_frame event and a little
// longer, then takes the screen, again while the given point still shows the page background or
// black (the viewport not painted yet). Usage: grab_screen <log folder> <out.png> <x> <y> [count].
// With a count above 1, count - 1 more grabs follow a quarter second apart, written beside the first
// as <out>-1.png, <out>-2.png and so on. Exits 0 when every grab was written.
// Usage: grab_screen --steps <log folder> <out folder> <event>...: for each event in turn, waits until
// the event log holds it (an event named again: after the line of its step before), waits a little
// longer, and takes the screen as <out folder>/<step>-<event>.png (steps counted from 1). Events of
// different names may come in any order: a step whose event came before the one of the step before
// is taken at once.
// Usage: grab_screen --until <out.png> <shown|gone> <left> <top> <right> <bottom> <rrggbb> <pixels>: grabs
// the screen every tenth of a second until the rectangle holds at least that many pixels of the colour
// (shown) or fewer (gone), for at most a minute, and writes the last grab (the caller judges it).

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool firstFrameLogged(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 13 || name.compare(name.size() - 13, 13, ".events.jsonl") != 0) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("\"first_frame\"") != std::string::npos) return true;
  }
  return false;
}

// The lines of the run's event log (the first one in the folder), or none yet.
std::vector<std::string> eventLines(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 13 || name.compare(name.size() - 13, 13, ".events.jsonl") != 0) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    break;
  }
  return lines;
}

int grabSteps(int argc, char** argv) {
  const std::filesystem::path folder = argv[2];
  const std::filesystem::path out = argv[3];
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return 3;
  std::map<std::string, std::size_t> after;  // per event: the event lines already passed
  for (int step = 4; step < argc; ++step) {
    const std::string needle = std::string("\"event\":\"") + argv[step] + "\"";
    std::size_t& passed = after[argv[step]];
    bool found = false;
    for (int i = 0; i < 2400 && !found; ++i) {
      const std::vector<std::string> lines = eventLines(folder);
      for (std::size_t k = passed; k < lines.size() && !found; ++k) {
        if (lines[k].find(needle) == std::string::npos) continue;
        found = true;
        passed = k + 1;
      }
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!found) return 5;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::filesystem::path file = out / (std::to_string(step - 3) + "-" + argv[step] + ".png");
    if (!screen->grabWindow(0).toImage().save(QString::fromStdString(file.string()), "PNG")) return 4;
  }
  return 0;
}

int grabUntil(char** argv) {
  const std::filesystem::path out = argv[2];
  const bool shown = std::string(argv[3]) == "shown";
  const int left = QString(argv[4]).toInt(), top = QString(argv[5]).toInt();
  const int right = QString(argv[6]).toInt(), bottom = QString(argv[7]).toInt();
  const QRgb colour = QString(argv[8]).toUInt(nullptr, 16) & 0xFFFFFFu;
  const int pixels = QString(argv[9]).toInt();
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return 3;
  QImage image;
  for (int i = 0; i < 600; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    image = screen->grabWindow(0).toImage();
    int n = 0;
    for (int y = std::max(top, 0); y < std::min(bottom, image.height()); ++y) {
      for (int x = std::max(left, 0); x < std::min(right, image.width()); ++x) n += (image.pixel(x, y) & 0xFFFFFFu) == colour;
    }
    if (shown ? n >= pixels : n < pixels) break;
  }
  return image.save(QString::fromStdString(out.string()), "PNG") ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--steps") {
    QGuiApplication app(argc, argv);
    return grabSteps(argc, argv);
  }
  if (argc == 10 && std::string(argv[1]) == "--until") {
    QGuiApplication app(argc, argv);
    return grabUntil(argv);
  }
  if (argc != 5 && argc != 6) return 2;
  QGuiApplication app(argc, argv);
  const std::filesystem::path folder = argv[1];
  const int x = QString(argv[3]).toInt();
  const int y = QString(argv[4]).toInt();
  for (int i = 0; i < 1200 && !firstFrameLogged(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The window finishes its layout over the frames after the first one (the top bar's controls and
  // the camera strip appear); the grab is of the settled window.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return 3;
  QImage image;
  for (int i = 0; i < 200; ++i) {
    image = screen->grabWindow(0).toImage();
    const QRgb p = image.pixel(x, y);
    const bool page = qRed(p) == 28 && qGreen(p) == 28 && qBlue(p) == 28;
    const bool black = qRed(p) == 0 && qGreen(p) == 0 && qBlue(p) == 0;
    if (!page && !black) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::filesystem::path out = argv[2];
  if (!image.save(QString::fromStdString(out.string()), "PNG")) return 4;
  const int count = argc == 6 ? QString(argv[5]).toInt() : 1;
  for (int k = 1; k < count; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::filesystem::path next =
        out.parent_path() / (out.stem().string() + "-" + std::to_string(k) + out.extension().string());
    if (!screen->grabWindow(0).toImage().save(QString::fromStdString(next.string()), "PNG")) return 4;
  }
  return 0;
}
