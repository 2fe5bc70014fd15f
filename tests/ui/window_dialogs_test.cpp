// The "Export video" dialog's rule for the output file and the rename dialog's rule for a name, and
// both dialogs run with scripted answers.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "animation/video_export_state.h"
#include "app/dispatcher_fixture.h"
#include "platform/environment.h"
#include "platform/ui_application.h"
#include "platform/ui_dialog.h"
#include "platform/ui_graphics.h"
#include "platform/ui_message_box.h"
#include "support/dialog_driver.h"
#include "ui/window_dialogs.h"

namespace window_dialogs_test {

namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;
using player::checkVideoExportPath;

fs::path freshFolder() {
  const fs::path folder = fs::temp_directory_path() / "window-dialogs-test";
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

TEST(VideoExportPath, RefusesPathsWithoutAnExistingFolderAndAddsTheExtension) {
  const fs::path folder = freshFolder();
  const std::string f = folder.string();
  std::ofstream(folder / "file.txt") << "x";
  struct Case {
    std::string typed;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"clip.mp4", std::nullopt},                     // a bare name: no folder chosen
      {"videos/clip.mp4", std::nullopt},              // relative
      {f + "/missing/clip.mp4", std::nullopt},        // the folder does not exist
      {f + "/file.txt/clip.mp4", std::nullopt},       // the "folder" is a file
      {f + "/", std::nullopt},                        // no file name
      {f + "/clip", f + "/clip.mp4"},
      {f + "/clip.MP4", f + "/clip.MP4"},
      {f + "/clip.mov", f + "/clip.mov.mp4"},
      {f + "//clip", f + "//clip.mp4"},
      {"/clip", "/clip.mp4"},                         // the root folder exists
  };
  for (const Case& c : cases) EXPECT_EQ(checkVideoExportPath(c.typed), c.expected) << c.typed;
}

TEST(RenameView, NamesAreTrimmedOfSpacesOnly) {
  EXPECT_EQ(player::trimmedViewName("  Hall  "), "Hall");
  EXPECT_EQ(player::trimmedViewName("   "), "");
  EXPECT_EQ(player::trimmedViewName("\tHall "), "\tHall");
  EXPECT_EQ(player::trimmedViewName(std::string(300, 'a')).size(), 255u);
}

using testsupport::click;
using testsupport::whenShown;

class WindowDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setEnvironment("K3_UI_SCALE", "1");
    ui::ensureApplication();
    ui::setTextMeasurerForTesting(&measurer_);
  }
  void TearDown() override {
    (void)ui::endMessageBoxScript();
    ui::setTextMeasurerForTesting(nullptr);
  }
  ui::FixedTextMeasurer measurer_;
};

TEST_F(WindowDialogs, ExportVideoRefusesAMissingFolderAndKeepsTheRecordUntilExport) {
  const fs::path folder = freshFolder();
  ui::scriptMessageBoxAnswers({ui::kIdOk});
  player::VideoExportChoice choice{"/start/video.mp4", 0, 1};
  bool stayedOpen = false;
  whenShown([&](ui::WindowHandle dialog) {
    EXPECT_EQ(ui::windowText(ui::controlById(dialog, 110)), "/start/video.mp4");
    EXPECT_EQ(ui::listSelection(ui::controlById(dialog, 112)), 0);
    EXPECT_EQ(ui::listSelection(ui::controlById(dialog, 113)), 1);
    ui::setWindowText(ui::controlById(dialog, 110), (folder / "missing" / "v.mp4").string());
    click(dialog, 1);
    stayedOpen = QApplication::activeModalWidget() == dialog;
    ui::setWindowText(ui::controlById(dialog, 110), (folder / "v").string());
    ui::setListSelection(ui::controlById(dialog, 112), 1);
    click(dialog, 1);
  });
  EXPECT_TRUE(player::runVideoExportDialog(nullptr, choice));
  EXPECT_TRUE(stayedOpen);
  const std::vector<ui::ShownMessageBox> boxes = ui::endMessageBoxScript();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Choose a folder and a file name for the video.");
  EXPECT_EQ(boxes[0].caption, "Export video");
  EXPECT_EQ(boxes[0].type, ui::kMbIconInformation);
  EXPECT_EQ(choice.path, (folder / "v.mp4").string());
  EXPECT_EQ(choice.sizeChoice, 1);
  EXPECT_EQ(choice.qualityChoice, 1);

  // Cancel leaves the record as it was, even after a refused path.
  ui::scriptMessageBoxAnswers({ui::kIdOk});
  player::VideoExportChoice kept = choice;
  whenShown([&](ui::WindowHandle dialog) {
    ui::setWindowText(ui::controlById(dialog, 110), "relative.mp4");
    ui::setListSelection(ui::controlById(dialog, 113), 0);
    click(dialog, 1);
    click(dialog, 2);
  });
  EXPECT_FALSE(player::runVideoExportDialog(nullptr, kept));
  EXPECT_EQ(kept.path, choice.path);
  EXPECT_EQ(kept.qualityChoice, 1);
}

// Beside the size list the dialog shows the size that will be written: never wider than the render
// resolution, following the row the user picks.
TEST_F(WindowDialogs, ExportVideoShowsTheSizeItWritesBesideTheList) {
  struct Case {
    std::int32_t renderWidth, renderHeight;
    const char* quick;  // the note with the first row selected
    const char* full;   // with the second
  };
  const Case cases[] = {
      {640, 360, "writes 640 \xC3\x97 360", "writes 640 \xC3\x97 360"},
      {1600, 900, "writes 1280 \xC3\x97 720", "writes 1600 \xC3\x97 900"},
      {3840, 2160, "writes 1280 \xC3\x97 720", "writes 1920 \xC3\x97 1080"},
      {0, 0, "", ""},  // no render size known: no note
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renderWidth);
    player::VideoExportChoice choice{"/start/video.mp4", 1, 0, c.renderWidth, c.renderHeight};
    std::string opened, picked, back;
    whenShown([&](ui::WindowHandle dialog) {
      const ui::WindowHandle note = ui::controlById(dialog, 115);
      ASSERT_NE(note, nullptr);
      opened = ui::windowText(note);
      ui::setListSelection(ui::controlById(dialog, 112), 0);
      picked = ui::windowText(note);
      ui::setListSelection(ui::controlById(dialog, 112), 1);
      back = ui::windowText(note);
      // The note stands right of the list, on its row.
      const ui::Rect list = ui::controlRect(ui::controlById(dialog, 112)), beside = ui::controlRect(note);
      EXPECT_GE(beside.left, list.right);
      EXPECT_EQ(beside.top, list.top);
    });
    EXPECT_FALSE(player::runVideoExportDialog(nullptr, choice));
    EXPECT_EQ(opened, c.full);
    EXPECT_EQ(picked, c.quick);
    EXPECT_EQ(back, c.full);
  }
}

// The open list of a drop-down list is painted as the themed drop list: its own background, the
// selected row in the accent's pressed colour, white text on both.
TEST_F(WindowDialogs, TheOpenSizeListIsTheThemedDropList) {
  player::VideoExportChoice choice{"/start/video.mp4", 1, 0, 1920, 1080};
  QImage rows, frame;
  int rowHeight = 0;
  whenShown([&](ui::WindowHandle dialog) {
    auto* combo = dynamic_cast<QComboBox*>(static_cast<QWidget*>(ui::controlById(dialog, 112)));
    ASSERT_NE(combo, nullptr);
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    rowHeight = view->visualRect(view->model()->index(0, 0)).height();
    rows = view->viewport()->grab().toImage();
    frame = view->window()->grab().toImage();
    combo->hidePopup();
  });
  EXPECT_FALSE(player::runVideoExportDialog(nullptr, choice));
  ASSERT_FALSE(rows.isNull());
  EXPECT_EQ(rowHeight, 24);  // as high as the closed face
  // Row 0 plain, row 1 selected (the size choice); their right ends hold no text.
  const auto colourAt = [&](int x, int y) { return rows.pixelColor(x, y).rgb() & 0xFFFFFFu; };
  EXPECT_EQ(colourAt(rows.width() - 3, rowHeight / 2), 0x303030u);
  EXPECT_EQ(colourAt(rows.width() - 3, rowHeight + rowHeight / 2), 0xA65508u);
  // Text: bright pixels in both rows, at the left.
  const auto brightIn = [&](int top) {
    int bright = 0;
    for (int y = top; y < top + rowHeight; ++y) {
      for (int x = 0; x < rows.width() / 2; ++x) bright += qGray(rows.pixel(x, y)) > 200 ? 1 : 0;
    }
    return bright;
  };
  EXPECT_GT(brightIn(0), 10);
  EXPECT_GT(brightIn(rowHeight), 10);
  // The list's window around the rows is dark too (no light frame).
  for (const QPoint p : {QPoint(0, 0), QPoint(frame.width() - 1, frame.height() - 1)}) {
    EXPECT_LT(qGray(frame.pixel(p)), 110) << p.x() << " " << p.y();
  }
}

// Text selected in an edit (the rename box selects the whole name) shows the themed selection, not
// the toolkit's blue.
TEST_F(WindowDialogs, SelectedTextInTheRenameBoxIsThemed) {
  std::string name = "Hall of mirrors";
  QImage edit;
  whenShown([&](ui::WindowHandle dialog) {
    auto* line = dynamic_cast<QLineEdit*>(static_cast<QWidget*>(ui::controlById(dialog, 100)));
    ASSERT_NE(line, nullptr);
    line->setFocus();
    ASSERT_EQ(line->selectedText(), QString("Hall of mirrors"));
    edit = line->grab().toImage();
  });
  EXPECT_FALSE(player::runRenameViewDialog(nullptr, name));
  ASSERT_FALSE(edit.isNull());
  // Along the middle of the edit: the selection's background behind the text, and nothing bluish.
  std::map<QRgb, int> counts;
  for (int x = 0; x < edit.width(); ++x) ++counts[edit.pixel(x, edit.height() / 2) & 0xFFFFFFu];
  EXPECT_GT(counts[0x4A3622u], 10);
  for (const auto& [rgb, n] : counts) EXPECT_FALSE(qBlue(rgb) > qRed(rgb) + 40) << std::hex << rgb << " " << n;
}

TEST_F(WindowDialogs, RenameAsksAgainForAnEmptyName) {
  ui::scriptMessageBoxAnswers({ui::kIdOk});
  std::string name = "Old";
  whenShown([&](ui::WindowHandle dialog) {
    EXPECT_EQ(ui::windowText(ui::controlById(dialog, 100)), "Old");
    ui::setWindowText(ui::controlById(dialog, 100), "   ");
    click(dialog, 1);
    ui::setWindowText(ui::controlById(dialog, 100), "  New hall  ");
    click(dialog, 1);
  });
  EXPECT_TRUE(player::runRenameViewDialog(nullptr, name));
  EXPECT_EQ(name, "New hall");
  const std::vector<ui::ShownMessageBox> boxes = ui::endMessageBoxScript();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Enter a name.");
  EXPECT_EQ(boxes[0].caption, "Halvane Player");
}

// The export asked for in the window: the dialog proposes the remembered folder and choices and the
// scene title as the file name, the answers are remembered, and a finished video brings the question.
TEST_F(WindowDialogs, AnExportFromTheWindowAsksForTheFileAndOffersToShowIt) {
  dispatcher_test::ShownScene scene;
  player::PlayerApp& app = *scene.app;
  app.playerFeatures.video = true;
  app.renderWidth = 128;
  app.renderHeight = 72;
  app.renderer = std::make_unique<Renderer>(128, 72);
  app.uiState.pathCameras = {0, 1};
  app.uiState.pathSeconds = {0.5f, 0.5f};
  app.uiState.title = "A/B: plan";
  player::writePlayerSetting(scene.app->settings, player::setting::kLastVideoFolder, scene.folder.string());
  player::writePlayerSetting(scene.app->settings, player::setting::kVideoSize, "1");
  player::writePlayerSetting(scene.app->settings, player::setting::kVideoQuality, "yes");
  const std::string proposed = (scene.folder / "A_B_ plan camera path.mp4").string();
  whenShown([&](ui::WindowHandle dialog) {
    EXPECT_EQ(ui::windowText(ui::controlById(dialog, 110)), proposed);
    EXPECT_EQ(ui::listSelection(ui::controlById(dialog, 112)), 1);
    EXPECT_EQ(ui::listSelection(ui::controlById(dialog, 113)), 0) << "only a text that reads as the integer 1 counts";
    EXPECT_EQ(ui::windowText(ui::controlById(dialog, 115)), "writes 128 \xC3\x97 72");  // the render size
    ui::setListSelection(ui::controlById(dialog, 113), 1);
    click(dialog, 1);
  });
  const std::string log = scene.dispatch(dispatcher_test::action(player::kActionVideoExport, 0, 0, -1, "", "local"));
  EXPECT_NE(log.find("PLAYER VIDEO EXPORT START file=" + proposed + " frames=16 width=128 height=72 samples=24"),
            std::string::npos)
      << log;
  EXPECT_EQ(scene.setting(player::setting::kVideoQuality), "1");
  EXPECT_EQ(scene.setting(player::setting::kVideoSize), "1");
  EXPECT_EQ(scene.setting(player::setting::kLastVideoFolder), scene.folder.string());
  ASSERT_TRUE(app.videoExport);

  ui::scriptMessageBoxAnswers({ui::kIdNo});
  app.renderer->accumulation().setFigures({.samples = 24});
  for (int i = 0; i < 16; ++i) app.stepVideoExport();
  const std::vector<ui::ShownMessageBox> boxes = ui::endMessageBoxScript();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Your video is ready:\n" + proposed + "\n\nShow it in File Explorer?");
  EXPECT_EQ(boxes[0].caption, "Halvane Player");
  EXPECT_TRUE(fs::is_regular_file(proposed));

  // Cancelling the dialog starts nothing.
  whenShown([&](ui::WindowHandle dialog) { click(dialog, 2); });
  scene.dispatch(dispatcher_test::action(player::kActionVideoExport, 0, 0, -1, "", "local"));
  EXPECT_FALSE(app.videoExport);
}

}  // namespace

}  // namespace window_dialogs_test
