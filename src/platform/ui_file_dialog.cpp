/*
 * Shows a modal Open or Save dialog and turns the user's choice into a path, with nothing standing
 * for a cancel. Both entry points first ask a mutex-guarded script for an answer, then check that
 * a dialog may be shown, make sure the application object exists and hand over to one shared
 * routine that sets up and runs the toolkit's dialog. Saving wraps this in a loop that adds the
 * default extension, asks about replacing an existing file and starts again when the user
 * declines. When colours are given, a palette and an application-wide event filter carry them to
 * the dialog and the windows it opens.
 */
#include "platform/ui_file_dialog.h"

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QFileDialog>
#include <QPalette>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/folders.h"
#include "platform/ui_application.h"
#include "platform/ui_message_box.h"

namespace platform::ui {
namespace {
namespace ui_file_dialog_local {

// Answers given in place of the user, per kind of dialog.
template <typename Request>
struct Script {
  // Guards the three members below; take, begin and end each hold it for their whole body.
  std::mutex mutex;
  // Tells a script that has run out of answers, which cancels, from no script at all, which lets
  // the real dialog run.
  bool active = false;
  std::deque<std::filesystem::path> answers;
  std::vector<Request> asked;

  // While scripted: records the request and gives the next answer (an empty path cancels).
  std::optional<std::optional<std::filesystem::path>> take(const Request& request) {
    std::lock_guard lock(mutex);
    // The outer optional says whether a script is active, the inner one what it answered. An empty
    // outer value sends the caller on to the real dialog; a filled outer value with an empty inner
    // one is a cancel.
    if (!active) return std::nullopt;
    // Recorded before the answer is looked up, so a request that ends in a cancel is also listed
    // by end().
    asked.push_back(request);
    if (answers.empty()) return std::optional<std::filesystem::path>();
    std::filesystem::path answer = std::move(answers.front());
    answers.pop_front();
    if (answer.empty()) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::move(answer));
  }
  void begin(std::vector<std::filesystem::path> list) {
    std::lock_guard lock(mutex);
    // A script begun while another is active replaces it: leftover answers and earlier records are
    // dropped.
    active = true;
    answers.assign(list.begin(), list.end());
    asked.clear();
  }
  std::vector<Request> end() {
    std::lock_guard lock(mutex);
    active = false;
    answers.clear();
    std::vector<Request> out;
    // The swap hands the records over and leaves the list empty, all under the lock.
    out.swap(asked);
    return out;
  }
};

// One instance for each kind of dialog, built on first use, so the begin, take and end calls of a
// kind all meet the same state.
Script<OpenFileRequest>& openScript() {
  static Script<OpenFileRequest> s;
  return s;
}

Script<SaveFileRequest>& saveScript() {
  static Script<SaveFileRequest> s;
  return s;
}

QString qt(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Lets canShow pass without a display. Scripted answers do not depend on it, as they are taken
// before canShow is asked.
bool g_showWithoutDisplay = false;

bool canShow() { return g_showWithoutDisplay || hasDisplay(); }

QColor qColor(ColorRef c) { return QColor(redOf(c), greenOf(c), blueOf(c)); }

// The dialog's palette, passed on to the windows it opens (the open lists of its drop-downs, its
// menus), which do not take their owner's palette by themselves.
class PaletteFollower : public QObject {
 public:
  // The dialog is the QObject parent and so owns the filter: it is deleted with the dialog, and Qt
  // then drops it from the application's filters.
  explicit PaletteFollower(QWidget* dialog) : QObject(dialog), dialog_(dialog) {}

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    // An application filter sees the event before its receiver does, so the palette is in place
    // before the window handles its Show.
    if (event->type() == QEvent::Show && object->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(object);
      // Its own windows, and the popups (completions, drop-down lists, menus) that open while it runs.
      const bool popupOfTheRun = widget->windowType() == Qt::Popup && QApplication::activeModalWidget() == dialog_;
      // The dialog itself is skipped because it already has the palette. The popup test catches
      // popups whose parents do not lead back to the dialog, but only while the dialog is the
      // active modal widget, so those opened under another modal window on top are not matched by
      // it.
      if (widget->isWindow() && widget != dialog_ && (isInside(widget) || popupOfTheRun)) {
        // Item views of drop-down lists keep a palette of their own: each widget gets the dialog's.
        widget->setPalette(dialog_->palette());
        for (QWidget* child : widget->findChildren<QWidget*>()) child->setPalette(dialog_->palette());
      }
    }
    // False lets the event go on to its receiver; the filter only watches.
    return false;
  }

 private:
  bool isInside(const QWidget* widget) const {
    // A window's parentWidget is the widget it was opened over, so the walk crosses window borders
    // and also finds windows nested several levels deep.
    for (const QWidget* w = widget->parentWidget(); w != nullptr; w = w->parentWidget()) {
      if (w == dialog_) return true;
    }
    return false;
  }
  QWidget* dialog_;
};

void applyColors(QWidget& dialog, const FileDialogColors& c) {
  QPalette p = dialog.palette();
  // The active and inactive groups get the same colours, so the dialog looks the same without the
  // focus; the disabled group differs only in its text roles and its Base.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool disabled = group == QPalette::Disabled;
    const ColorRef text = disabled ? c.disabledText : c.text;
    const std::pair<QPalette::ColorRole, ColorRef> roles[] = {
        {QPalette::Window, c.window},
        {QPalette::WindowText, text},
        {QPalette::Base, disabled ? c.disabledField : c.field},
        {QPalette::AlternateBase, c.disabledField},
        {QPalette::Text, text},
        {QPalette::PlaceholderText, c.mutedText},
        {QPalette::Button, c.button},
        {QPalette::ButtonText, text},
        {QPalette::BrightText, c.text},
        {QPalette::Light, c.hot},
        {QPalette::Midlight, c.hot},
        {QPalette::Mid, c.border},
        {QPalette::Dark, c.field},
        {QPalette::Shadow, c.field},
        {QPalette::Highlight, c.selection},
        {QPalette::HighlightedText, c.selectionText},
        {QPalette::Link, c.accent},
        {QPalette::LinkVisited, c.accent},
        {QPalette::ToolTipBase, c.button},
        {QPalette::ToolTipText, c.text},
    };
    for (const auto& [role, colour] : roles) p.setColor(group, role, qColor(colour));
  }
  dialog.setPalette(p);
  // Installed on the application, not the dialog, because the windows to be coloured are separate
  // objects that may not exist yet. qApp must already be set, which the callers' ensureApplication
  // sees to.
  qApp->installEventFilter(new PaletteFollower(&dialog));
}

// The reverse of qt(): both directions go through UTF-8 with an explicit length.
std::filesystem::path pathOf(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::filesystem::path(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// The toolkit's own dialog with the program's filters, title and folder; the chosen file or nothing.
std::optional<std::filesystem::path> runToolkitDialog(void* owner, const std::string& title,
                                                      const std::vector<FileFilter>& filterList, std::size_t selected,
                                                      const std::filesystem::path& folder, bool save,
                                                      const std::string& initialName,
                                                      const std::optional<FileDialogColors>& colors) {
  QStringList filters;
  for (const FileFilter& filter : filterList) filters << qt(dialogFilterText(filter));
  QFileDialog dialog(static_cast<QWidget*>(owner), qt(title));
  if (colors) {
    // The toolkit's own dialog, whose look the program's colours reach (a desktop's dialog would not).
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    applyColors(dialog, *colors);
  }
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Open: only an existing file can be confirmed. Save: the replacement prompt is the program's own,
  // asked after the default extension is added. The process's working folder never changes.
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (save) dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  dialog.setNameFilters(filters);
  // The filters were added in the order of filterList, so the caller's index still fits; an index
  // past the end selects nothing here.
  if (selected < static_cast<std::size_t>(filters.size())) dialog.selectNameFilter(filters[static_cast<qsizetype>(selected)]);
  const std::filesystem::path start = dialogStartFolder(folder);
  // The start folder can still be empty when no known folder was found; the toolkit then picks its
  // own.
  if (!start.empty()) dialog.setDirectory(qt(start.string()));
  if (!initialName.empty()) dialog.selectFile(qt(initialName));
  // Blocks in a nested event loop until the user closes the dialog.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return pathOf(chosen.front());
}

}  // namespace ui_file_dialog_local
}  // namespace

std::filesystem::path dialogStartFolder(const std::filesystem::path& initialFolder) {
  if (!initialFolder.empty()) return initialFolder;
  std::filesystem::path documents = knownFolder(KnownFolder::documents, false);
  std::error_code ec;
  // With the error code a failed check does not throw but counts as no folder, and the profile
  // folder is used.
  if (!documents.empty() && std::filesystem::is_directory(documents, ec)) return documents;
  return knownFolder(KnownFolder::profile, false);
}

std::string dialogFilterText(const FileFilter& filter) {
  std::string label = filter.label;
  if (!label.empty() && label.back() == ')') {
    // Searching from the end removes only the last group: "Raw (camera) (*.raw)" keeps "Raw
    // (camera)". Without this the patterns would appear twice once the new group is added.
    const std::size_t open = label.rfind('(');
    if (open != std::string::npos) {
      label.erase(open);
      while (!label.empty() && label.back() == ' ') label.pop_back();
    }
  }
  std::string patterns;
  std::size_t start = 0;
  // For "*.png;*.jpg" (11 characters) the first turn ends at 5 and the next starts at 6; that one
  // finds no ";", ends at 11 and sets start to 12, which stops the loop. Empty pieces, as in
  // "a;;b", are skipped.
  while (start <= filter.patterns.size()) {
    const std::size_t end = std::min(filter.patterns.find(';', start), filter.patterns.size());
    std::string pattern = filter.patterns.substr(start, end - start);
    // As a plain wildcard "*.*" would need a dot in the name and so miss files without one.
    if (pattern == "*.*") pattern = "*";
    if (!pattern.empty()) {
      if (!patterns.empty()) patterns += ' ';
      patterns += pattern;
    }
    start = end + 1;
  }
  return label + " (" + patterns + ")";
}

std::optional<std::filesystem::path> openFileDialog(const OpenFileRequest& request) {
  // A scripted answer returns before the display check, so scripts also work where no dialog can
  // be shown.
  if (auto answer = ui_file_dialog_local::openScript().take(request)) return *answer;
  if (!ui_file_dialog_local::canShow()) return std::nullopt;
  ensureApplication();
  return ui_file_dialog_local::runToolkitDialog(request.owner, request.title, request.filters, request.selectedFilter, request.initialFolder,
                          false, {}, request.colors);
}

std::filesystem::path withDefaultExtension(const std::filesystem::path& chosen, std::string_view defaultExtension) {
  if (defaultExtension.empty() || chosen.empty() || chosen.filename().empty()) return chosen;
  const std::string name = chosen.filename().string();
  // A name that ends in a dot, or a dot-file without any other dot, has no extension of its own.
  const std::size_t dot = name.rfind('.');
  // With "png" as the default, "a.txt" is kept (dot at 1), ".profile" becomes ".profile.png" (dot
  // at 0), and "photo." loses its dot and becomes "photo.png".
  if (dot != std::string::npos && dot != 0 && dot + 1 < name.size()) return chosen;
  std::filesystem::path out = chosen;
  std::string withExt = name;
  if (!withExt.empty() && withExt.back() == '.') withExt.pop_back();
  out.replace_filename(withExt + "." + std::string(defaultExtension));
  return out;
}

std::optional<std::filesystem::path> saveFileDialog(const SaveFileRequest& request) {
  // Left only by a cancel, by a dialog that cannot be shown, or by a file that needs no prompt or
  // whose replacement was confirmed.
  for (;;) {
    std::optional<std::filesystem::path> chosen;
    if (auto answer = ui_file_dialog_local::saveScript().take(request)) {
      chosen = *answer;
    } else {
      if (!ui_file_dialog_local::canShow()) return std::nullopt;
      ensureApplication();
      chosen = ui_file_dialog_local::runToolkitDialog(request.owner, request.title, request.filters, request.selectedFilter,
                                request.initialFolder, true, request.initialName, request.colors);
    }
    if (!chosen) return std::nullopt;
    // Done before the existence check, so the prompt is about the file that will really be
    // written: "photo" is checked as "photo.png".
    const std::filesystem::path file = withDefaultExtension(*chosen, request.defaultExtension);
    std::error_code ec;
    if ((request.flags & kOfnOverwritePrompt) == 0 || !std::filesystem::exists(file, ec)) return file;
    const std::string question = file.filename().string() + " already exists.\nDo you want to replace it?";
    const unsigned type = kMbYesNo | kMbIconWarning;
    const int answer = request.messageBox ? request.messageBox(request.owner, question, "Confirm Save As", type)
                                          : messageBox(request.owner, question, "Confirm Save As", type);
    // Another answer goes round the loop and asks for a name again, with the request's original
    // folder and name.
    if (answer == kIdYes) return file;
  }
}

void showFileDialogsWithoutDisplayForTesting(bool show) { ui_file_dialog_local::g_showWithoutDisplay = show; }

void scriptOpenFileAnswers(std::vector<std::filesystem::path> answers) { ui_file_dialog_local::openScript().begin(std::move(answers)); }

std::vector<OpenFileRequest> endOpenFileScript() { return ui_file_dialog_local::openScript().end(); }

// Each declined replacement uses up one more answer, so a test that declines once needs a second
// one; without it the dialog counts as cancelled.
void scriptSaveFileAnswers(std::vector<std::filesystem::path> answers) { ui_file_dialog_local::saveScript().begin(std::move(answers)); }

std::vector<SaveFileRequest> endSaveFileScript() { return ui_file_dialog_local::saveScript().end(); }

}  // namespace platform::ui
