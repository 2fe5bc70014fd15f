// The close prompt during a video export, the Open dialog for packages, the Save dialog of the views
// export and the sun-moved test.

#include <cmath>
#include <iostream>

#include "app/player_app.h"
#include "scene/text_helpers.h"
#include "platform/environment.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/ui_file_dialog.h"
#include "platform/ui_message_box.h"
#include "ui/themed_file_dialog.h"
#include "ui/themed_message_box.h"
#include "ui/window_dialogs.h"

namespace player {

// Returns true when closing may go ahead. A hidden run, a close whose source is "script" and the
// environment switch each skip the message box, so an unattended run is not held up waiting for an
// answer.
bool PlayerApp::confirmCloseDuringExport(const std::string& source) {
  if (options.hidden) return true;
  if (source == "script") return true;
  // At most three characters, the first "1" (a buffer of four characters).
  const std::string noPrompt = platform::environmentString("HALVANE_NO_CLOSE_PROMPT", 4, platform::EnvUnits::bytes);
  if (!noPrompt.empty() && noPrompt[0] == '1') return true;

  const int answer = themedMessageBoxCustom(
      window ? window->handle() : nullptr,
      "A video is being exported. Closing Halvane Player stops the export, and the video is not saved.\n\n"
      "Stop the export and close, or keep exporting?",
      "Video export in progress", platform::ui::kMbIconWarning,
      {{platform::ui::kIdYes, "Stop export && close"}, {platform::ui::kIdCancel, "Keep exporting"}}, 1);
  // Only the explicit stop button ends the export; every other answer counts as keep exporting.
  const bool stop = answer == platform::ui::kIdYes;
  std::cout << std::string("PLAYER CLOSE EXPORT PROMPT answer=") + (stop ? "stop-and-close" : "keep-exporting") + "\n"
            << std::flush;
  return stop;
}

// Replaces each character that Windows forbids in file names with an underscore, so the title
// "Loft: A/B" becomes "Loft_ A_B". The replacement is one for one, and an empty title gives an
// empty name, to which the callers still add their suffix.
std::string PlayerApp::fileNameFromTitle() const {
  std::string name = uiState.title;
  for (char& c : name) {
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  return name;
}

void PlayerApp::showOpenDialog() {
  // With settings disabled the folder stays empty and the request names no starting folder.
  const std::string lastFolder = settings.enabled ? readPlayerSetting(settings, setting::kLastFolder, "") : std::string();

  platform::ui::OpenFileRequest request;
  request.owner = window ? window->handle() : nullptr;
  request.title = "Open a Halvane project";
  request.filters = {{"Halvane project (*.halvane;*.k3pkg;manifest.json)", "*.halvane;*.k3pkg;manifest.json"},
                     {"All files", "*.*"}};
  request.selectedFilter = 0;
  request.initialFolder = lastFolder;
  // The no-change-dir flag keeps browsing from altering the process's current directory, on which
  // relative paths depend.
  request.flags = platform::ui::kOfnFileMustExist | platform::ui::kOfnPathMustExist | platform::ui::kOfnNoChangeDir;

  const std::optional<std::filesystem::path> chosen = themedOpenFileDialog(request);
  // A cancelled dialog leaves both the remembered folder and pendingOpen as they were.
  if (!chosen || chosen->empty()) return;
  writePlayerSetting(settings, setting::kLastFolder, chosen->parent_path().string());
  // The package is not loaded here; the path is only recorded.
  pendingOpen = *chosen;
}

std::optional<std::filesystem::path> PlayerApp::askViewsExportFile() {
  std::filesystem::path folder = readPlayerSetting(settings, setting::kLastViewsFolder, "");
  // Documents is the fallback until a folder has been remembered by an earlier export.
  if (folder.empty()) folder = knownFolderPath(platform::KnownFolder::documents);
  const std::string name = fileNameFromTitle();

  platform::ui::SaveFileRequest request;
  request.owner = window ? window->handle() : nullptr;
  request.title = "Export my views";
  request.filters = {{"Halvane saved views (*.hviews)", "*.hviews"}};
  request.initialFolder = folder;
  request.initialName = platform::utf16Truncate(name + " views.hviews", 32767);
  request.defaultExtension = "hviews";
  request.flags = platform::ui::kOfnOverwritePrompt | platform::ui::kOfnNoChangeDir | platform::ui::kOfnPathMustExist;
  std::optional<std::filesystem::path> chosen = themedSaveFileDialog(request);
  if (!chosen || chosen->empty()) return std::nullopt;
  writePlayerSetting(settings, setting::kLastViewsFolder, chosen->parent_path().string());
  return chosen;
}

// Returns false on cancel, with the three output parameters and the stored settings untouched;
// they are written only after the dialog is accepted.
bool PlayerApp::askVideoExportChoice(std::string& path, std::int32_t& requestedWidth, std::int32_t& samples) {
  std::string folder = readPlayerSetting(settings, setting::kLastVideoFolder, "");
  if (folder.empty()) folder = knownFolderPath(platform::KnownFolder::videos).string();
  VideoExportChoice choice;
  choice.path = (std::filesystem::path(folder) / (fileNameFromTitle() + " camera path.mp4")).string();
  // A value counts as 1 only when it reads as the integer 1.
  std::int64_t value = 0;
  // "1" gives 1, while "0", "2" or unreadable text gives 0. Both parses share one variable, but
  // the && reads it only after a successful parse, so a failed quality parse can't pick up the
  // size's value.
  choice.sizeChoice = platform::parseInt(readPlayerSetting(settings, setting::kVideoSize, "0"), value) && value == 1;
  choice.qualityChoice =
      platform::parseInt(readPlayerSetting(settings, setting::kVideoQuality, "0"), value) && value == 1;
  choice.renderWidth = renderWidth;
  choice.renderHeight = renderHeight;
  // The dialog works on the struct in place: it goes in holding the remembered choices and comes
  // out holding the user's.
  if (!runVideoExportDialog(window ? window->handle() : nullptr, choice)) return false;
  path = choice.path;
  writePlayerSetting(settings, setting::kLastVideoFolder, std::filesystem::path(path).parent_path().string());
  // Only a width is handed back, not a height. Choice 1 means 1920 wide or 24 samples, anything
  // else 1280 or 8.
  requestedWidth = choice.sizeChoice == 1 ? 1920 : 1280;
  samples = choice.qualityChoice == 1 ? 24 : 8;
  writePlayerSetting(settings, setting::kVideoSize, platform::formatInt(choice.sizeChoice));
  writePlayerSetting(settings, setting::kVideoQuality, platform::formatInt(choice.qualityChoice));
  return true;
}

void PlayerApp::offerToShowVideo(const std::string& path) {
  const int answer = themedMessageBox(window ? window->handle() : nullptr,
                                      "Your video is ready:\n" + path + "\n\nShow it in File Explorer?",
                                      "Halvane Player", platform::ui::kMbYesNo | platform::ui::kMbIconInformation);
  if (answer != platform::ui::kIdYes) return;
  // A failure to show the file is only logged, as the video itself is already finished.
  if (!platform::shell::showInFileManager(path)) {
    std::cout << "PLAYER VIDEO EXPORT SHOW unavailable file=" + platform::logSafe(path) + "\n" << std::flush;
  }
}

bool PlayerApp::sunMoved() const {
  // The remainder wraps the difference into -180 to 180 degrees, so turning across north stays
  // small: 359.8 against a baseline of 0.1 differs by 359.7, which becomes -0.3 and does not count
  // as moved.
  const float azimuthDelta = std::remainder(lighting.sunAzimuth - sunBaselineAzimuth, 360.0f);
  const float elevationDelta = std::fabs(lighting.sunElevation - sunBaselineElevation);
  // Either angle alone is enough, and a difference of exactly half a degree still counts as
  // unmoved.
  return std::fabs(azimuthDelta) > 0.5f || elevationDelta > 0.5f;
}

}  // namespace player
