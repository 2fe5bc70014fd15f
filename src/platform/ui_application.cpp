#include "platform/ui_application.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <atomic>
#include <clocale>
#include <iostream>
#include <string>

#include "platform/environment.h"
#include "platform/text.h"

namespace platform::ui {
namespace {
namespace ui_application_local {

std::atomic<bool> g_hidden{false};
std::atomic<bool> g_quitPosted{false};
std::atomic<int> g_inputAnswer{-1};
// Input from the window system met by the latest handling of the queue (UI thread only).
bool g_inputMet = false;

// Notes the input events the window system delivers, for inputPending.
class InputWatch : public QObject {
 public:
  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->spontaneous()) {
      switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
          g_inputMet = true;
          break;
        default:
          break;
      }
    }
    return QObject::eventFilter(target, event);
  }
};

bool variableSet(const char* name) {
  const std::optional<std::string> value = environmentValue(name);
  return value && !value->empty();
}

const char* messageTypeWord(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return "debug";
    case QtInfoMsg:
      return "info";
    case QtWarningMsg:
      return "warning";
    case QtCriticalMsg:
      return "critical";
    case QtFatalMsg:
      return "fatal";
  }
  return "message";
}

// Every message of the toolkit becomes one "QT" line of the log.
void routeToolkitMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const QByteArray utf8 = message.toUtf8();
  const std::string line = std::string("QT ") + messageTypeWord(type) + ": " +
                           logSafe(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))) + "\n";
  std::cout << line << std::flush;
}

}  // namespace ui_application_local
}  // namespace

void setHiddenRun(bool hidden) { ui_application_local::g_hidden.store(hidden); }

void ensureApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "halvane-player";
  static char* argv[] = {name, nullptr};
  if (ui_application_local::g_hidden.load() || !(ui_application_local::variableSet("DISPLAY") || ui_application_local::variableSet("WAYLAND_DISPLAY"))) {
    // An offscreen choice that already carries options (a screen configuration) is kept.
    const std::string chosen = environmentValue("QT_QPA_PLATFORM").value_or("");
    if (chosen.rfind("offscreen", 0) != 0) setEnvironment("QT_QPA_PLATFORM", "offscreen");
  } else if (!ui_application_local::variableSet("WAYLAND_DISPLAY") && !ui_application_local::variableSet("QT_QPA_PLATFORM")) {
    // An X display that cannot be reached (gone, or not ours to open) is no display: the toolkit
    // says why in the log and goes on offscreen, where it would otherwise abort the process.
    setEnvironment("QT_QPA_PLATFORM", "xcb;offscreen");
  }
  // The program applies its own UI scale, so the toolkit's scaling stays off.
  setEnvironment("QT_ENABLE_HIGHDPI_SCALING", "0");
  qInstallMessageHandler(ui_application_local::routeToolkitMessage);
  auto* application = new QApplication(argc, argv);  // lives for the rest of the process
  application->installEventFilter(new ui_application_local::InputWatch);
  // The toolkit sets the process locale; numbers are always read and written the "C" way.
  std::setlocale(LC_NUMERIC, "C");
}

bool drainMessages() {
  ensureApplication();
  if (ui_application_local::g_quitPosted.exchange(false)) return false;
  ui_application_local::g_inputMet = false;
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  // What the input just read asked for (repaints above all) is done now, not after the next frame.
  QCoreApplication::sendPostedEvents();
  return !ui_application_local::g_quitPosted.exchange(false);
}

void waitForMessages(int milliseconds) {
  ensureApplication();
  if (ui_application_local::g_quitPosted.load()) return;
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (dispatcher == nullptr) return;
  ui_application_local::g_inputMet = false;
  QTimer timeout;
  timeout.setSingleShot(true);
  timeout.start(milliseconds < 0 ? 0 : milliseconds);
  dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

bool quitPending() { return ui_application_local::g_quitPosted.load(); }

bool inputPending() {
  const int answer = ui_application_local::g_inputAnswer.load();
  if (answer >= 0) return answer != 0;
  return ui_application_local::g_inputMet;
}

void setInputPendingForTesting(int answer) { ui_application_local::g_inputAnswer.store(answer < 0 ? -1 : (answer != 0 ? 1 : 0)); }

void postQuit() {
  ui_application_local::g_quitPosted.store(true);
  if (QCoreApplication* app = QCoreApplication::instance()) {
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(app->thread())) dispatcher->wakeUp();
  }
}

}  // namespace platform::ui
