#pragma once

// The system's Open and Save dialogs: one file chosen by the user, on the UI thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui_graphics.h"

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

// The colours of the dialog's own window and controls (the toolkit's look when not given).
struct FileDialogColors {
  ColorRef window = 0;          // the dialog's body
  ColorRef text = 0;            // text on the body and in fields
  ColorRef mutedText = 0;       // column headings, place-holder text
  ColorRef disabledText = 0;
  ColorRef field = 0;           // edits, lists and the folder view
  ColorRef disabledField = 0;
  ColorRef button = 0;          // button and drop-down faces, the open lists of drop-downs
  ColorRef hot = 0;             // hot faces, rules
  ColorRef border = 0;
  ColorRef selection = 0;       // selected rows and text
  ColorRef selectionText = 0;
  ColorRef accent = 0;          // focus frames, links
};

struct OpenFileRequest {
  void* owner = nullptr;
  std::string title;
  std::vector<FileFilter> filters;
  std::size_t selectedFilter = 0;     // index into filters
  std::filesystem::path initialFolder;  // empty: the dialog's own default
  unsigned flags = 0;
  std::optional<FileDialogColors> colors;
};

// The filter as this system's dialog writes it: the label without a trailing "(...)", then the
// patterns in parentheses separated by blanks, "*.*" written as "*".
std::string dialogFilterText(const FileFilter& filter);

// The folder a dialog shows first: the caller's initial folder when it names one, else the user's
// Documents folder (the home folder when there is none), never the process's current folder, which a
// load makes the project's unpacked folder in the cache.
std::filesystem::path dialogStartFolder(const std::filesystem::path& initialFolder);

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
  std::optional<FileDialogColors> colors;
  // Asks whether to replace an existing file (owner, text, caption, type; kIdYes replaces); empty: the
  // system message box.
  std::function<int(void*, std::string_view, std::string_view, unsigned)> messageBox;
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
// Lets the dialogs show on the toolkit's screen-less platform (tests that look at them); they are
// not shown without a display otherwise.
void showFileDialogsWithoutDisplayForTesting(bool show);

}  // namespace platform::ui
