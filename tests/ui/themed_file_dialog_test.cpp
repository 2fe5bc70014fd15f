#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/environment.h"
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
  EXPECT_NE(prompts[0].text.find("taken.mp4 already exists."), std::string::npos);
  EXPECT_EQ(ui::endSaveFileScript().size(), 2u);

  // "Yes" keeps the existing name; without the prompt flag nothing is asked; cancel gives nothing.
  ui::scriptSaveFileAnswers({dir / "taken", dir / "taken.mp4", fs::path()});
  ui::scriptMessageBoxAnswers({ui::kIdYes});
  EXPECT_EQ(player::themedSaveFileDialog(request), dir / "taken.mp4");
  request.flags = 0;
  EXPECT_EQ(player::themedSaveFileDialog(request), dir / "taken.mp4");
  EXPECT_EQ(player::themedSaveFileDialog(request), std::nullopt);
  EXPECT_EQ(ui::endMessageBoxScript().size(), 1u);
  const std::vector<ui::SaveFileRequest> asked = ui::endSaveFileScript();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "Save the video");
}

}  // namespace

}  // namespace themed_file_dialog_test
