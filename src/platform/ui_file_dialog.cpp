#include "platform/ui_file_dialog.h"

#include <QFileDialog>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/ui_application.h"
#include "platform/ui_message_box.h"

namespace platform::ui {
namespace {

// Answers given in place of the user, per kind of dialog.
template <typename Request>
struct Script {
  std::mutex mutex;
  bool active = false;
  std::deque<std::filesystem::path> answers;
  std::vector<Request> asked;

  // While scripted: records the request and gives the next answer (an empty path cancels).
  std::optional<std::optional<std::filesystem::path>> take(const Request& request) {
    std::lock_guard lock(mutex);
    if (!active) return std::nullopt;
    asked.push_back(request);
    if (answers.empty()) return std::optional<std::filesystem::path>();
    std::filesystem::path answer = std::move(answers.front());
    answers.pop_front();
    if (answer.empty()) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::move(answer));
  }
  void begin(std::vector<std::filesystem::path> list) {
    std::lock_guard lock(mutex);
    active = true;
    answers.assign(list.begin(), list.end());
    asked.clear();
  }
  std::vector<Request> end() {
    std::lock_guard lock(mutex);
    active = false;
    answers.clear();
    std::vector<Request> out;
    out.swap(asked);
    return out;
  }
};

Script<OpenFileRequest>& openScript() {
  static Script<OpenFileRequest> s;
  return s;
}

Script<SaveFileRequest>& saveScript() {
  static Script<SaveFileRequest> s;
  return s;
}

QString qt(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::filesystem::path pathOf(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::filesystem::path(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// The toolkit's own dialog with the program's filters, title and folder; the chosen file or nothing.
std::optional<std::filesystem::path> runToolkitDialog(void* owner, const std::string& title,
                                                      const std::vector<FileFilter>& filterList, std::size_t selected,
                                                      const std::filesystem::path& folder, bool save,
                                                      const std::string& initialName) {
  QStringList filters;
  for (const FileFilter& filter : filterList) filters << qt(dialogFilterText(filter));
  QFileDialog dialog(static_cast<QWidget*>(owner), qt(title));
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Open: only an existing file can be confirmed. Save: the replacement prompt is the program's own,
  // asked after the default extension is added. The process's working folder never changes.
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (save) dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  dialog.setNameFilters(filters);
  if (selected < static_cast<std::size_t>(filters.size())) dialog.selectNameFilter(filters[static_cast<qsizetype>(selected)]);
  if (!folder.empty()) dialog.setDirectory(qt(folder.string()));
  if (!initialName.empty()) dialog.selectFile(qt(initialName));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return pathOf(chosen.front());
}

}  // namespace

std::string dialogFilterText(const FileFilter& filter) {
  std::string label = filter.label;
  if (!label.empty() && label.back() == ')') {
    const std::size_t open = label.rfind('(');
    if (open != std::string::npos) {
      label.erase(open);
      while (!label.empty() && label.back() == ' ') label.pop_back();
    }
  }
  std::string patterns;
  std::size_t start = 0;
  while (start <= filter.patterns.size()) {
    const std::size_t end = std::min(filter.patterns.find(';', start), filter.patterns.size());
    std::string pattern = filter.patterns.substr(start, end - start);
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
  if (auto answer = openScript().take(request)) return *answer;
  if (!hasDisplay()) return std::nullopt;
  ensureApplication();
  return runToolkitDialog(request.owner, request.title, request.filters, request.selectedFilter, request.initialFolder,
                          false, {});
}

std::filesystem::path withDefaultExtension(const std::filesystem::path& chosen, std::string_view defaultExtension) {
  if (defaultExtension.empty() || chosen.empty() || chosen.filename().empty()) return chosen;
  const std::string name = chosen.filename().string();
  // A name that ends in a dot, or a dot-file without any other dot, has no extension of its own.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot + 1 < name.size()) return chosen;
  std::filesystem::path out = chosen;
  std::string withExt = name;
  if (!withExt.empty() && withExt.back() == '.') withExt.pop_back();
  out.replace_filename(withExt + "." + std::string(defaultExtension));
  return out;
}

std::optional<std::filesystem::path> saveFileDialog(const SaveFileRequest& request) {
  for (;;) {
    std::optional<std::filesystem::path> chosen;
    if (auto answer = saveScript().take(request)) {
      chosen = *answer;
    } else {
      if (!hasDisplay()) return std::nullopt;
      ensureApplication();
      chosen = runToolkitDialog(request.owner, request.title, request.filters, request.selectedFilter,
                                request.initialFolder, true, request.initialName);
    }
    if (!chosen) return std::nullopt;
    const std::filesystem::path file = withDefaultExtension(*chosen, request.defaultExtension);
    std::error_code ec;
    if ((request.flags & kOfnOverwritePrompt) == 0 || !std::filesystem::exists(file, ec)) return file;
    const std::string question = file.filename().string() + " already exists.\nDo you want to replace it?";
    if (messageBox(request.owner, question, "Confirm Save As", kMbYesNo | kMbIconWarning) == kIdYes) return file;
  }
}

void scriptOpenFileAnswers(std::vector<std::filesystem::path> answers) { openScript().begin(std::move(answers)); }

std::vector<OpenFileRequest> endOpenFileScript() { return openScript().end(); }

void scriptSaveFileAnswers(std::vector<std::filesystem::path> answers) { saveScript().begin(std::move(answers)); }

std::vector<SaveFileRequest> endSaveFileScript() { return saveScript().end(); }

}  // namespace platform::ui
