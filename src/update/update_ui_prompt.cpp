// The release notes ("What's new") and the blocking prompt of a required update with its download
// progress line.

#include "platform/environment.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/ui_dialog.h"
#include "platform/ui_message_box.h"
#include "ui/themed_dialog.h"
#include "ui/themed_message_box.h"
#include "update/download.h"
#include "update/update_log.h"
#include "update/update_ui_state.h"

namespace halvane_update_ui {

namespace ui = platform::ui;

namespace {
namespace update_ui_prompt_local {

// The release-notes address when the browser may be given it: an https address without control
// characters. Nothing of the manifest is ever run; the address only goes to the desktop's opener.
std::string openableNotesUrl(const halvane_update::Manifest& manifest) {
  const std::string& url = manifest.releaseNotesUrl;
  if (platform::asciiFold(url).rfind("https://", 0) != 0) return {};
  for (const char c : url) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast keeps addresses with such bytes acceptable.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return {};
  }
  return url;
}

// The notes as the message box shows them: a box grows with its text and lays it out at every paint,
// so a long text is cut after a screenful (whole lines where it can) and marked as cut.
constexpr std::size_t kShownNotesUnits = 2000;
// Works together with the length limit: whichever is reached first cuts the text, so many short
// lines cannot make the box too tall.
constexpr int kShownNotesLines = 30;

std::string shownNotes(const std::string& text) {
  std::string shown = platform::utf16Truncate(text, kShownNotesUnits);
  int lines = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // The cut falls on the 30th line break and removes it too, leaving 30 whole lines.
    if (shown[i] == '\n' && ++lines == kShownNotesLines) {
      shown.resize(i);
      break;
    }
  }
  // Both limits only shorten the text, so an equal size means that nothing was cut and no ellipsis
  // is due.
  if (shown.size() == text.size()) return text;
  return shown + "\n\xE2\x80\xA6";  // an ellipsis on a line of its own
}

// With 5,242,880 of 20,971,520 bytes received the line reads 25 % and 5.0 MB of 20 MB. A total
// below 2 becomes 1, which keeps the division away from zero.
std::string progressLine(const State& s) {
  const std::uint64_t received = s.worker ? s.worker->received.load() : 0;
  std::uint64_t total = s.worker ? s.worker->total.load() : 0;
  if (total < 2) total = 1;
  return "Downloading...  " + platform::formatUInt(received * 100 / total) + " %  (" + formatSize(received) + " of " +
         formatSize(total) + ")";
}

// Hands the base class the blockingDialog member, which holds the dialog's handle while it is open
// and is null otherwise. showMandatoryPrompt relies on that to refuse a second prompt.
class MandatoryPromptProcedure : public UpdateDialogProcedure {
 public:
  explicit MandatoryPromptProcedure(UiContext& ui) : UpdateDialogProcedure(ui, &State::blockingDialog, kPromptTimerMs) {}

 protected:
  void fill(ui::WindowHandle dialog) override {
    const State& s = ui_.state;
    const std::string version = s.hasPendingManifest ? s.pendingManifest.version : std::string();
    ui::setWindowText(ui::controlById(dialog, kPromptMessageNote),
                      productName(ui_) + " " + version + " is a required update: version " + currentVersionText(ui_) +
                          " is no longer supported. Update now to continue, or quit.");
  }

  // Runs at each timer tick; this is how the end of a download on the worker thread reaches the
  // open dialog.
  void refresh(ui::WindowHandle dialog) override { showDownloadProgress(ui_, dialog); }

  void dialogCommand(ui::WindowHandle dialog, int id) override {
    switch (id) {
      case ui::kIdOk:
        // Set first because showDownloadProgress closes the prompt only when this wish and the
        // ready phase come together.
        ui_.state.restartWhenReady = true;
        if (ui_.state.phase == Phase::ready) {
          ui::endDialog(dialog, ui::kIdOk);
        } else {
          startDownload(ui_);
          // Updates the note and disables the button at once instead of leaving the old texts
          // until the next tick.
          showDownloadProgress(ui_, dialog);
        }
        break;
      case kPromptWhatsNew:
        showWhatsNew(ui_);
        break;
      default:
        break;
    }
  }
};

}  // namespace update_ui_prompt_local
}  // namespace

// Decides whether the popup's link and the prompt's button exist. It uses the same two sources as
// showWhatsNew, so a change to one belongs in the other.
bool releaseNotesExist(const UiContext& ui) {
  const State& s = ui.state;
  if (!s.hasPendingManifest) return false;
  return !update_ui_prompt_local::openableNotesUrl(s.pendingManifest).empty() ||
         !halvane_update::releaseNotesText(s.pendingManifest, platform::userUiLanguageIsVietnamese()).empty();
}

void showWhatsNew(const UiContext& ui) {
  const State& s = ui.state;
  if (!s.hasPendingManifest) return;
  // A copy: the message box runs the queue, and a check result may replace the pending manifest.
  const halvane_update::Manifest manifest = s.pendingManifest;
  // The address takes precedence: when it can be opened the notes text is not shown, and the text
  // serves only when there is no such address.
  const std::string url = update_ui_prompt_local::openableNotesUrl(manifest);
  if (!url.empty()) {
    platform::shell::openWithDesktop(url);
    return;
  }
  std::string text = halvane_update::releaseNotesText(manifest, platform::userUiLanguageIsVietnamese());
  text = text.empty() ? std::string("No release notes were published for this version.") : update_ui_prompt_local::shownNotes(text);
  player::themedMessageBox(mainWindowHandle(ui), text, "What's new in " + productName(ui) + " " + manifest.version,
                           ui::kMbIconInformation);
}

std::unique_ptr<player::DialogProcedure> makeMandatoryPromptProcedure(UiContext& ui) {
  return std::make_unique<update_ui_prompt_local::MandatoryPromptProcedure>(ui);
}

player::DialogProcedure& mandatoryPromptProc(UiContext& ui) { return *ui.promptProcedure; }

// Brings the open prompt in line with the phase. It is called by the timer and right after the OK
// button, and it may end the dialog, so that step comes last.
void showDownloadProgress(const UiContext& ui, ui::WindowHandle prompt) {
  const State& s = ui.state;
  std::string note;
  switch (s.phase) {
    case Phase::ready:
      note = "Downloaded and verified. Halvane restarts to install it.";
      break;
    case Phase::downloading:
      note = update_ui_prompt_local::progressLine(s);
      break;
    case Phase::downloadFailed:
      note = "Download failed: " + s.downloadError;
      break;
    // Before a download the note gives the size, or stays empty when there is no manifest or no
    // installer entry in it.
    default:
      if (s.hasPendingManifest) {
        if (const std::optional<halvane_update::ManifestFile> entry = halvane_update::installerFile(s.pendingManifest))
          note = "Download size " + formatSize(entry->size) + ".";
      }
      break;
  }
  ui::setWindowText(ui::controlById(prompt, kPromptProgressNote), note);
  const ui::WindowHandle button = ui::controlById(prompt, ui::kIdOk);
  // Disabled only during the transfer, so the button can start a download, retry a failed one or
  // confirm a finished one. Quit stays usable throughout.
  ui::enableControl(button, s.phase != Phase::downloading);
  ui::setWindowText(button, s.phase == Phase::downloadFailed ? "Retry" : "Update now");
  // An installer that was ready before the user agreed leaves the prompt open; it closes by itself
  // only after Update now was pressed.
  if (s.phase == Phase::ready && s.restartWhenReady) ui::endDialog(prompt, ui::kIdOk);
}

void showMandatoryPrompt(UiContext& ui) {
  State& s = ui.state;
  const ui::WindowHandle main = mainWindowHandle(ui);
  // Without a main window there is nothing to block, and an open prompt must not be stacked with a
  // second one.
  if (main == nullptr || s.blockingDialog != nullptr) return;
  hidePopup(ui);
  const std::string version = s.hasPendingManifest ? s.pendingManifest.version : std::string();
  halvane_update::appendLog("mandatory update " + version + ": blocking prompt");

  player::DialogBuilder builder("Required update", 460);
  builder.addNote(kPromptMessageNote, "", 3);
  builder.addNote(kPromptProgressNote, "", 2);
  builder.addButton(ui::kIdOk, "Update now", true);
  builder.addButton(ui::kIdCancel, "Quit");
  if (releaseNotesExist(ui)) builder.addButton(kPromptWhatsNew, "What's new", false, true);
  // Blocks until the dialog ends while its timer and commands keep changing the state, so the
  // state is read afresh below.
  const int result = builder.run(main, &mandatoryPromptProc(ui));

  // OK alone is not enough: the installer must still be there after the dialog. Every other
  // outcome, Quit included, asks the application to close, because a required update does not let
  // the user carry on.
  if (result == ui::kIdOk && !s.downloadedInstaller.empty()) {
    restartToInstall(ui);
    return;
  }
  halvane_update::appendLog("mandatory update declined: closing");
  if (s.callbacks.requestClose) s.callbacks.requestClose();
}

}  // namespace halvane_update_ui
