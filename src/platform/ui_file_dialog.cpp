#include "platform/ui_file_dialog.h"

#include <QFileDialog>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <mutex>

#include "platform/ui_application.h"
#include "platform/ui_message_box.h"

namespace platform::ui {
namespace {

struct Script {
  std::mutex mutex;
  bool active = false;
  std::deque<std::filesystem::path> answers;
  std::vector<OpenFileRequest> asked;
};

Script& script() {
  static Script s;
  return s;
}

QString qt(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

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
  {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    if (s.active) {
      s.asked.push_back(request);
      if (s.answers.empty()) return std::nullopt;
      std::filesystem::path answer = std::move(s.answers.front());
      s.answers.pop_front();
      if (answer.empty()) return std::nullopt;
      return answer;
    }
  }
  if (!hasDisplay()) return std::nullopt;
  ensureApplication();

  QStringList filters;
  for (const FileFilter& filter : request.filters) filters << qt(dialogFilterText(filter));
  QFileDialog dialog(static_cast<QWidget*>(request.owner), qt(request.title));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Only an existing file can be confirmed; the process's working folder never changes.
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters(filters);
  if (request.selectedFilter < static_cast<std::size_t>(filters.size())) {
    dialog.selectNameFilter(filters[static_cast<qsizetype>(request.selectedFilter)]);
  }
  if (!request.initialFolder.empty()) dialog.setDirectory(qt(request.initialFolder.string()));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  const QByteArray bytes = chosen.front().toUtf8();
  return std::filesystem::path(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

void scriptOpenFileAnswers(std::vector<std::filesystem::path> answers) {
  Script& s = script();
  std::lock_guard lock(s.mutex);
  s.active = true;
  s.answers.assign(answers.begin(), answers.end());
  s.asked.clear();
}

std::vector<OpenFileRequest> endOpenFileScript() {
  Script& s = script();
  std::lock_guard lock(s.mutex);
  s.active = false;
  s.answers.clear();
  std::vector<OpenFileRequest> asked;
  asked.swap(s.asked);
  return asked;
}

}  // namespace platform::ui
