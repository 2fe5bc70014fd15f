/*
 * Shows modal message boxes through Qt, or answers them from a prepared script without showing
 * anything. Both box functions ask the script first, then give up with 0 if no display is
 * configured, and only then set up the application and open a box. The script is one process-wide
 * state behind a mutex: scriptMessageBoxAnswers starts it, each box call takes an answer and
 * records what would have been shown, and endMessageBoxScript hands back the record and returns to
 * real boxes.
 */
#include "platform/ui_message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/environment.h"
#include "platform/ui_application.h"

namespace platform::ui {
namespace {
namespace ui_message_box_local {

// The mutex guards the other three fields. While active is false nothing is recorded and no answer
// is taken.
struct Script {
  std::mutex mutex;
  bool active = false;
  std::deque<int> answers;
  std::vector<ShownMessageBox> shown;
};

// Created on first use, which the language makes safe against two threads arriving at once.
Script& script() {
  static Script s;
  return s;
}

// A variable that is set but empty counts as not set.
bool variableSet(const char* name) {
  const std::optional<std::string> value = environmentValue(name);
  return value && !value->empty();
}

// The low four bits choose the buttons; a value not listed here gets a lone OK.
QMessageBox::StandardButtons buttonsFor(unsigned type) {
  switch (type & 0xFu) {
    case kMbOkCancel:
      return QMessageBox::Ok | QMessageBox::Cancel;
    case kMbYesNoCancel:
      return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case kMbYesNo:
      return QMessageBox::Yes | QMessageBox::No;
    default:
      return QMessageBox::Ok;
  }
}

// The icon sits in the next four bits, apart from the buttons, so one type value carries both.
QMessageBox::Icon iconFor(unsigned type) {
  switch (type & 0xF0u) {
    case kMbIconError:
      return QMessageBox::Critical;
    case kMbIconQuestion:
      return QMessageBox::Question;
    case kMbIconWarning:
      return QMessageBox::Warning;
    case kMbIconInformation:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

// The pressed button; a box closed without one (Esc, the title bar) answers OK when OK is its only
// button, cancel when it has a cancel button, and 0 otherwise.
int resultFor(int pressed, unsigned type) {
  // Matches Qt's button values; the -1 that messageBox passes for a box closed without a button
  // matches none and falls through to the choice by type.
  switch (pressed) {
    case QMessageBox::Ok:
      return kIdOk;
    case QMessageBox::Yes:
      return kIdYes;
    case QMessageBox::No:
      return kIdNo;
    case QMessageBox::Cancel:
      return kIdCancel;
    default:
      break;
  }
  switch (type & 0xFu) {
    case kMbOk:
      return kIdOk;
    case kMbOkCancel:
    case kMbYesNoCancel:
      return kIdCancel;
    default:
      return 0;
  }
}

}  // namespace ui_message_box_local
}  // namespace

bool hasDisplay() { return ui_message_box_local::variableSet("DISPLAY") || ui_message_box_local::variableSet("WAYLAND_DISPLAY"); }

// An empty optional means no script is active and the caller should show a real box. An active
// script that has run out of answers still records the box and answers 0.
std::optional<int> scriptedMessageBoxAnswer(std::string_view text, std::string_view caption, unsigned type) {
  ui_message_box_local::Script& s = ui_message_box_local::script();
  std::lock_guard lock(s.mutex);
  if (!s.active) return std::nullopt;
  s.shown.push_back(ShownMessageBox{std::string(text), std::string(caption), type});
  if (s.answers.empty()) return 0;
  const int answer = s.answers.front();
  s.answers.pop_front();
  return answer;
}

int messageBox(void* owner, std::string_view text, std::string_view caption, unsigned type) {
  // Asked before the display check, so a script works on a machine without a display and without
  // starting Qt.
  if (const std::optional<int> answer = scriptedMessageBoxAnswer(text, caption, type)) return *answer;
  if (!hasDisplay()) return 0;
  ensureApplication();
  QMessageBox box(ui_message_box_local::iconFor(type), QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())),
                  QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), ui_message_box_local::buttonsFor(type),
                  static_cast<QWidget*>(owner));
  const int pressed = box.exec();
  // The value from exec is trusted only if a button was really clicked; otherwise -1 selects the
  // closed-box answer.
  return ui_message_box_local::resultFor(box.clickedButton() ? pressed : -1, type);
}

// The icon value also stands in as the type in the script's record. A scripted answer is returned
// as it is, without checking that it belongs to one of the buttons.
int messageBoxCustom(void* owner, std::string_view text, std::string_view caption, unsigned icon,
                     const std::vector<CustomButton>& buttons) {
  if (const std::optional<int> answer = scriptedMessageBoxAnswer(text, caption, icon)) return *answer;
  if (!hasDisplay()) return 0;
  ensureApplication();
  QMessageBox box(ui_message_box_local::iconFor(icon), QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())),
                  QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QMessageBox::NoButton,
                  static_cast<QWidget*>(owner));
  // Pairs each button with its result, because the clicked button is identified by pointer and not
  // by the value exec returns.
  std::vector<std::pair<QAbstractButton*, int>> added;
  for (const CustomButton& button : buttons) {
    // Qt marks mnemonics with "&" as the system does, and "&&" shows one "&" in both.
    QPushButton* pushed = box.addButton(QString::fromUtf8(button.text.data(), static_cast<qsizetype>(button.text.size())),
                                        QMessageBox::ActionRole);
    added.emplace_back(pushed, button.result);
  }
  box.exec();
  for (const auto& [button, result] : added) {
    if (box.clickedButton() == button) return result;
  }
  // Reached when the box was closed without one of the caller's buttons, and so also for an empty
  // button list.
  return kIdCancel;
}

// Replaces any script already running: unused answers and earlier records are dropped.
void scriptMessageBoxAnswers(std::vector<int> answers) {
  ui_message_box_local::Script& s = ui_message_box_local::script();
  std::lock_guard lock(s.mutex);
  s.active = true;
  s.answers.assign(answers.begin(), answers.end());
  s.shown.clear();
}

std::vector<ShownMessageBox> endMessageBoxScript() {
  ui_message_box_local::Script& s = ui_message_box_local::script();
  std::lock_guard lock(s.mutex);
  s.active = false;
  s.answers.clear();
  std::vector<ShownMessageBox> shown;
  // Swapping moves the records out and leaves the shared list empty for the next script.
  shown.swap(s.shown);
  return shown;
}

}  // namespace platform::ui
