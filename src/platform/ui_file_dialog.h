#pragma once

// The system's Open and Save dialogs: one file chosen by the user, on the UI thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// The system's flags of the dialog that the program passes.
inline constexpr unsigned kOfnOverwritePrompt = 0x2;
inline constexpr unsigned kOfnNoChangeDir = 0x8;
inline constexpr unsigned kOfnPathMustExist = 0x800;
inline constexpr unsigned kOfnFileMustExist = 0x1000;

// One filter of the dialog: its label and its patterns, ";"-separated ("*.png;*.jpg", "*.*").
struct FileFilter {
  std::string label;
  std::string patterns;
};

struct OpenFileRequest {
  void* owner = nullptr;
  std::string title;
  std::vector<FileFilter> filters;
  std::size_t selectedFilter = 0;     // index into filters
  std::filesystem::path initialFolder;  // empty: the dialog's own default
  unsigned flags = 0;
};

// The filter as this system's dialog writes it: the label without a trailing "(...)", then the
// patterns in parentheses separated by blanks, "*.*" written as "*".
std::string dialogFilterText(const FileFilter& filter);

// Shows the dialog; the chosen file, or nothing when the user cancelled or no dialog could be shown
// (no display).
std::optional<std::filesystem::path> openFileDialog(const OpenFileRequest& request);

struct SaveFileRequest {
  void* owner = nullptr;
  std::string title;
  std::vector<FileFilter> filters;
  std::size_t selectedFilter = 0;
  std::filesystem::path initialFolder;  // empty: the dialog's own default
  std::string initialName;              // the file name offered
  std::string defaultExtension;         // without the dot; empty: none
  unsigned flags = 0;                   // kOfnOverwritePrompt asks before an existing file is replaced
};

// The chosen name with ".<defaultExtension>" added when its file name has no extension of its own.
std::filesystem::path withDefaultExtension(const std::filesystem::path& chosen, std::string_view defaultExtension);

// Shows the dialog; the file to write (with the default extension added, its replacement confirmed
// when asked for), or nothing when the user cancelled or no dialog could be shown (no display).
// Declining to replace a file shows the dialog again.
std::optional<std::filesystem::path> saveFileDialog(const SaveFileRequest& request);

// --- For tests: answers given in place of the user -------------------------------------------------

// From now on every dialog is recorded and answered from this list instead of being shown (an empty
// answer or the end of the list cancels).
void scriptOpenFileAnswers(std::vector<std::filesystem::path> answers);
// Ends the scripted answers and returns the requests asked for since they began.
std::vector<OpenFileRequest> endOpenFileScript();
// The same for the Save dialog; an answer is the name as typed (the default extension is still added
// and the replacement prompt, a system message box, still asked).
void scriptSaveFileAnswers(std::vector<std::filesystem::path> answers);
std::vector<SaveFileRequest> endSaveFileScript();

}  // namespace platform::ui
