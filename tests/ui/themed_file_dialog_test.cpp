/*
 * Checks how a chosen save name gets its default extension, when replacing an existing file is
 * asked about, and what colours the open and save dialogs paint. The first two tests need no user:
 * answers queued beforehand stand in for the file dialog and the message box, and ending each
 * script hands back what was asked. The last test runs the real dialogs and samples their pixels
 * from a timer callback while the call blocks.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QTimer>
#include <QTreeView>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/environment.h"
#include "platform/ui_application.h"
#include "platform/ui_file_dialog.h"
#include "platform/ui_message_box.h"
#include "ui/themed_file_dialog.h"

namespace themed_file_dialog_test {

namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;

TEST(SaveDialog, DefaultExtensionIsAddedOnlyWithoutOne) {
  struct Case {
    const char* chosen;
    const char* extension;
    const char* result;
  };
  // A trailing dot counts as no extension and is not doubled, a name that only starts with a dot
  // still gets one, and an empty extension leaves the path alone.
  const Case cases[] = {
      {"/v/report", "mp4", "/v/report.mp4"},
      {"/v/report.", "mp4", "/v/report.mp4"},
      {"/v/report.mov", "mp4", "/v/report.mov"},
      {"/v/my.views/report", "hviews", "/v/my.views/report.hviews"},  // a dot in the folder is no extension
      {"/v/.hidden", "png", "/v/.hidden.png"},
      {"/v/report", "", "/v/report"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::withDefaultExtension(c.chosen, c.extension), fs::path(c.result)) << c.chosen;
  }
}

TEST(SaveDialog, ScriptedAnswersGetTheExtensionAndTheReplacePrompt) {
  const fs::path dir = fs::temp_directory_path() / "save-dialog";
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // dialog call looks for it; "fresh.mp4" is never created here.
  std::ofstream(dir / "taken.mp4") << "x";

  ui::SaveFileRequest request;
  request.title = "Save the video";
  request.filters = {{"Video (*.mp4)", "*.mp4"}};
  request.defaultExtension = "mp4";
  request.flags = ui::kOfnOverwritePrompt;

  // The first name exists: "No" to replacing it shows the dialog again, the second is new.
  ui::scriptSaveFileAnswers({dir / "taken", dir / "fresh"});
  ui::scriptMessageBoxAnswers({ui::kIdNo});
  EXPECT_EQ(player::themedSaveFileDialog(request), dir / "fresh.mp4");
  const std::vector<ui::ShownMessageBox> prompts = ui::endMessageBoxScript();
  ASSERT_EQ(prompts.size(), 1u);
  // The answer was "taken", yet the prompt names "taken.mp4": the extension is added before the
  // check for an existing file.
  EXPECT_NE(prompts[0].text.find("taken.mp4 already exists."), std::string::npos);
  // One call used both answers, so the refused name and the retry each count as a request.
  EXPECT_EQ(ui::endSaveFileScript().size(), 2u);

  // "Yes" keeps the existing name; without the prompt flag nothing is asked; cancel gives nothing.
  ui::scriptSaveFileAnswers({dir / "taken", dir / "taken.mp4", fs::path()});
  ui::scriptMessageBoxAnswers({ui::kIdYes});
  EXPECT_EQ(player::themedSaveFileDialog(request), dir / "taken.mp4");
  request.flags = 0;
  EXPECT_EQ(player::themedSaveFileDialog(request), dir / "taken.mp4");
  EXPECT_EQ(player::themedSaveFileDialog(request), std::nullopt);
  // Three calls but one prompt: the second call reused the existing name with the flag cleared,
  // and the third was cancelled.
  EXPECT_EQ(ui::endMessageBoxScript().size(), 1u);
  const std::vector<ui::SaveFileRequest> asked = ui::endSaveFileScript();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "Save the video");
}

// The open and save dialogs have the themed dialogs' dark body: the dialog's background, its file
// list and its name field, looked at while the dialog runs.
TEST(FileDialogs, OpenAndSaveDialogsHaveTheThemedDarkBody) {
  ui::ensureApplication();
  ui::showFileDialogsWithoutDisplayForTesting(true);
  const fs::path dir = fs::temp_directory_path() / "file-dialog-look";
  fs::create_directories(dir);
  std::ofstream(dir / "one.halvane") << "x";
  struct Look {
    QRgb body = 0, list = 0, field = 0;
  };
  // Must be called before the dialog opens: the zero timer fires in the dialog's own event loop.
  // The Look is held by reference and must outlive that blocking call.
  const auto lookWhileShown = [](Look& look) {
    QTimer::singleShot(0, [&look] {
      auto* dialog = dynamic_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      const QImage body = dialog->grab().toImage();
      // The mask drops the alpha byte, so 0xFF272727 compares as 0x272727.
      look.body = body.pixel(2, body.height() / 2) & 0xFFFFFFu;
      auto* list = dialog->findChild<QTreeView*>();
      ASSERT_NE(list, nullptr);
      const QImage rows = list->viewport()->grab().toImage();
      // The bottom right corner lies away from the file names, which start at the top left.
      look.list = rows.pixel(rows.width() - 2, rows.height() - 2) & 0xFFFFFFu;
      auto* field = dialog->findChild<QLineEdit*>();
      ASSERT_NE(field, nullptr);
      const QImage edit = field->grab().toImage();
      look.field = edit.pixel(edit.width() - 3, edit.height() / 2) & 0xFFFFFFu;
      // Ends the blocking call, which then returns nullopt as a cancel does.
      dialog->reject();
    });
  };
  ui::OpenFileRequest open;
  open.title = "Open a Halvane project";
  open.filters = {{"Halvane project (*.halvane)", "*.halvane"}};
  open.initialFolder = dir;
  Look opened;
  lookWhileShown(opened);
  EXPECT_EQ(player::themedOpenFileDialog(open), std::nullopt);
  ui::SaveFileRequest save;
  save.title = "Export my views";
  save.filters = {{"Halvane saved views (*.hviews)", "*.hviews"}};
  save.initialFolder = dir;
  save.initialName = "Room views.hviews";
  Look saved;
  lookWhileShown(saved);
  EXPECT_EQ(player::themedSaveFileDialog(save), std::nullopt);
  // The switch outlasts this test unless it is turned off again.
  ui::showFileDialogsWithoutDisplayForTesting(false);
  for (const Look& look : {opened, saved}) {
    EXPECT_EQ(look.body, 0x272727u) << std::hex << look.body;
    EXPECT_EQ(look.list, 0x1C1C1Cu) << std::hex << look.list;
    EXPECT_EQ(look.field, 0x1C1C1Cu) << std::hex << look.field;
  }
}

}  // namespace

}  // namespace themed_file_dialog_test
