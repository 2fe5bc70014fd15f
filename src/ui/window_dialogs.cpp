// The rename dialog of a saved view and the "Export video" dialog.

#include "ui/window_dialogs.h"

#include <filesystem>
#include <system_error>

#include "animation/video_export.h"
#include "platform/text.h"
#include "platform/ui_dialog.h"
#include "platform/ui_file_dialog.h"
#include "platform/ui_message_box.h"
#include "ui/themed_dialog.h"
#include "ui/themed_file_dialog.h"
#include "ui/themed_message_box.h"

namespace player {

namespace ui = platform::ui;

namespace {
namespace window_dialogs_local {

// Control ids tie the builder calls that create the controls to the procedures that look them up.
// Within one dialog they have to differ from each other and from kIdOk and kIdCancel, because
// command() tells the buttons apart by id alone.
constexpr std::uint16_t kNameEdit = 100;
constexpr std::uint16_t kPathEdit = 110;
constexpr std::uint16_t kBrowseButton = 111;
constexpr std::uint16_t kSizeList = 112;
constexpr std::uint16_t kQualityList = 113;
constexpr std::uint16_t kNote = 114;
constexpr std::uint16_t kWrittenSizeNote = 115;

// Edits the string it was given by reference, so that string has to outlive the dialog's run. It
// is written only when OK is accepted.
class RenameViewProcedure : public DialogProcedure {
 public:
  explicit RenameViewProcedure(std::string& name) : name_(name) {}

  bool initDialog(WindowHandle dialog) override {
    const WindowHandle edit = ui::controlById(dialog, kNameEdit);
    ui::setWindowText(edit, name_);
    // This limit is tighter than the 255 units trimmedViewName keeps, so that cut is only a second
    // bound for typed names.
    ui::setEditLimit(edit, 100);
    // By the usual edit control convention, 0 to -1 selects the whole text, so typing replaces the
    // old name at once.
    ui::setEditSelection(edit, 0, -1);
    return true;
  }

  void command(WindowHandle dialog, int id) override {
    if (id == ui::kIdOk) {
      // Trimming comes before the test, so a name made only of spaces is refused just like an
      // empty one.
      const std::string name = trimmedViewName(ui::windowText(ui::controlById(dialog, kNameEdit)));
      if (name.empty()) {
        themedMessageBox(dialog, "Enter a name.", "Halvane Player", ui::kMbIconInformation);
        // Returning without endDialog keeps the dialog open, so the user can correct the entry.
        return;
      }
      name_ = name;
      ui::endDialog(dialog, ui::kIdOk);
    } else if (id == ui::kIdCancel) {
      ui::endDialog(dialog, ui::kIdCancel);
    }
  }

 private:
  std::string& name_;
};

// Works directly on the caller's record but assigns to it only in the OK branch, after the path
// has passed. Cancel therefore leaves the record as it was, with no copy needed.
class VideoExportProcedure : public DialogProcedure {
 public:
  explicit VideoExportProcedure(VideoExportChoice& choice) : choice_(choice) {}

  bool initDialog(WindowHandle dialog) override {
    ui::setWindowText(ui::controlById(dialog, kPathEdit), choice_.path);
    const WindowHandle size = ui::controlById(dialog, kSizeList);
    // The row order is the meaning of sizeChoice: row 0 is 1280 and row 1 is 1920, as
    // writtenVideoSizeNote expects. Reordering the rows means changing that test too.
    ui::addListString(size, "1280 \xC3\x97 720 (quick)");
    ui::addListString(size, "1920 \xC3\x97 1080");
    ui::setListSelection(size, choice_.sizeChoice);
    const WindowHandle quality = ui::controlById(dialog, kQualityList);
    ui::addListString(quality, "Draft (fastest)");
    ui::addListString(quality, "Preview (cleaner)");
    ui::setListSelection(quality, choice_.qualityChoice);
    // Has to follow the size selection, because the note is computed from the list's selected row
    // and not from the record.
    showWrittenSize(dialog);
    return true;
  }

  void selectionChanged(WindowHandle dialog, int id) override {
    // The quality does not enter into the written size, so its list needs no update here.
    if (id == kSizeList) showWrittenSize(dialog);
  }

  void command(WindowHandle dialog, int id) override {
    if (id == ui::kIdOk) {
      // The path is checked before any field is stored, so a refused path leaves the whole record
      // untouched and the dialog open.
      const std::optional<std::string> path = checkVideoExportPath(ui::windowText(ui::controlById(dialog, kPathEdit)));
      if (!path) {
        themedMessageBox(dialog, "Choose a folder and a file name for the video.", "Export video",
                         ui::kMbIconInformation);
        return;
      }
      // Stores the checked path, which may have gained ".mp4", and not the raw text of the edit.
      choice_.path = *path;
      choice_.sizeChoice = ui::listSelection(ui::controlById(dialog, kSizeList));
      choice_.qualityChoice = ui::listSelection(ui::controlById(dialog, kQualityList));
      ui::endDialog(dialog, ui::kIdOk);
    } else if (id == ui::kIdCancel) {
      ui::endDialog(dialog, ui::kIdCancel);
    } else if (id == kBrowseButton) {
      ui::SaveFileRequest request;
      request.owner = dialog;
      request.title = "Save the preview video";
      request.filters = {{"MP4 video (*.mp4)", "*.mp4"}};
      // The save dialog starts from whatever is in the edit now, cut to the same 32767 units that
      // checkVideoExportPath uses.
      request.initialName = platform::utf16Truncate(ui::windowText(ui::controlById(dialog, kPathEdit)), 32767);
      request.defaultExtension = "mp4";
      request.flags = ui::kOfnOverwritePrompt | ui::kOfnPathMustExist | ui::kOfnNoChangeDir;
      // A chosen file only fills the edit and still goes through checkVideoExportPath on OK. When
      // the dialog is cancelled, the typed text stays.
      if (const std::optional<std::filesystem::path> chosen = themedSaveFileDialog(request)) {
        ui::setWindowText(ui::controlById(dialog, kPathEdit), chosen->string());
      }
    }
  }

 private:
  // The size the chosen row writes, beside the list: a video is never wider than the render.
  void showWrittenSize(WindowHandle dialog) {
    const WindowHandle note = ui::controlById(dialog, kWrittenSizeNote);
    // Reads the live selection, since choice_.sizeChoice keeps its starting value until OK.
    ui::setWindowText(note, writtenVideoSizeNote(choice_, ui::listSelection(ui::controlById(dialog, kSizeList))));
    // Without a render size the note is empty too, so there is nothing for a tooltip to explain.
    if (choice_.renderWidth > 0 && choice_.renderHeight > 0) {
      ui::setToolTip(note, "A video is never wider than the render resolution (" +
                               platform::formatInt(choice_.renderWidth) + " \xC3\x97 " +
                               platform::formatInt(choice_.renderHeight) + ").");
    }
  }

  VideoExportChoice& choice_;
};

}  // namespace window_dialogs_local
}  // namespace

std::string writtenVideoSizeNote(const VideoExportChoice& choice, std::int32_t sizeChoice) {
  if (choice.renderWidth <= 0 || choice.renderHeight <= 0) return {};
  // Row 1 asks for a width of 1920; any other value, including an out-of-range one, falls back to
  // 1280. The size shown is what videoExportSize returns, not the nominal size of the row.
  const VideoSize size = videoExportSize(choice.renderWidth, choice.renderHeight, sizeChoice == 1 ? 1920 : 1280);
  return "writes " + platform::formatUInt(size.width) + " \xC3\x97 " + platform::formatUInt(size.height);
}

std::string trimmedViewName(std::string_view typed) {
  // Cutting before trimming means that spaces left at the end by the cut are removed as well. For
  // example, "  My view " becomes "My view"; tabs and other blanks stay.
  std::string name = platform::utf16Truncate(typed, 255);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  const std::size_t first = name.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : name.substr(first);
}

// The dialog edits a copy, so the caller's name changes only after OK.
bool runRenameViewDialog(WindowHandle owner, std::string& name) {
  DialogBuilder builder("Rename view", 380);
  builder.addLabeledEdit(window_dialogs_local::kNameEdit, "Name", 0);
  builder.addButton(ui::kIdOk, "OK", true);
  builder.addButton(ui::kIdCancel, "Cancel");
  std::string edited = name;
  window_dialogs_local::RenameViewProcedure procedure(edited);
  if (builder.run(owner, &procedure) != ui::kIdOk) return false;
  name = edited;
  return true;
}

// Applies the checks from cheap to costly and touches the file system only once the text has the
// right form. "/tmp/clip" gives "/tmp/clip.mp4", "/tmp/clip.MP4" is returned unchanged, and
// "/tmp/clip.mov" becomes "/tmp/clip.mov.mp4", because a different extension is kept and not
// replaced.
std::optional<std::string> checkVideoExportPath(std::string_view typed) {
  const std::string text = platform::utf16Truncate(typed, 32767);
  // Only a full path names a place the user chose: a bare or relative name would land wherever the
  // program happens to run.
  if (text.empty() || text.front() != '/') return std::nullopt;
  // Always finds a slash, since the text is known to begin with one.
  const std::size_t slash = text.find_last_of('/');
  const std::string leaf = text.substr(slash + 1);
  if (leaf.empty()) return std::nullopt;  // a folder, not a file
  // Drops repeated slashes before the file name: "/tmp//clip" yields the folder "/tmp". For
  // "/clip" or "//clip" nothing is left, and the folder is the root.
  std::size_t folderEnd = slash;
  while (folderEnd > 0 && text[folderEnd - 1] == '/') --folderEnd;
  const std::string folder = folderEnd == 0 ? std::string("/") : text.substr(0, folderEnd);
  // The overload with an error code reports failure as false instead of throwing, so a missing or
  // unreachable folder is simply refused.
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::path(folder), error)) return std::nullopt;
  const std::size_t dot = leaf.find_last_of('.');
  // In "." and ".." the dot is not the start of an extension, so these names are treated as having
  // none.
  const bool special = leaf == "." || leaf == "..";
  const std::string extension = special || dot == std::string::npos ? std::string() : leaf.substr(dot);
  if (platform::asciiFold(extension) == ".mp4") return text;
  return text + ".mp4";
}

bool runVideoExportDialog(WindowHandle owner, VideoExportChoice& choice) {
  DialogBuilder builder("Export video", 520);
  builder.addHeading("Preview video");
  builder.addFileRow(window_dialogs_local::kPathEdit, window_dialogs_local::kBrowseButton, "Save as");
  // The note starts empty; initDialog fills it through showWrittenSize once the list has a
  // selection.
  builder.addLabeledCombo(window_dialogs_local::kSizeList, "Size", 160, window_dialogs_local::kWrittenSizeNote, "");
  builder.addLabeledCombo(window_dialogs_local::kQualityList, "Quality", 160);
  builder.addNote(window_dialogs_local::kNote,
                  "A quick MP4 to check the camera path (30 fps). Rendering uses this window; you can cancel at any "
                  "time.",
                  2);
  builder.addButton(ui::kIdOk, "Export", true);
  builder.addButton(ui::kIdCancel, "Cancel");
  // The procedure refers to the caller's record, so the record is already up to date when run
  // returns kIdOk.
  window_dialogs_local::VideoExportProcedure procedure(choice);
  return builder.run(owner, &procedure) == ui::kIdOk;
}

}  // namespace player
