// Grabs the screen of the display it runs on into a PNG file once the player has drawn its first
// frame: waits until an event log in the given folder holds the first_frame event and a little
// longer, then takes the screen, again while the given point still shows the page background or
// black (the viewport not painted yet). Usage: grab_screen <log folder> <out.png> <x> <y>. Exits 0
// when a grab was written.

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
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
  return image.save(QString::fromStdString(argv[2]), "PNG") ? 0 : 4;
}
