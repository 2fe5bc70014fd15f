#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/ui_application.h"
#include "platform/ui_dialog.h"
#include "platform/ui_graphics.h"
#include "ui/theme_startup.h"
#include "ui/themed_controls.h"
#include "ui/themed_dialog.h"

namespace themed_dialog_test {

namespace {

namespace ui = platform::ui;
using player::DialogBuilder;
using player::DialogItemKind;

class ThemedDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setEnvironment("K3_UI_SCALE", "1");
    ui::ensureApplication();
    ui::setTextMeasurerForTesting(&measurer_);
  }
  void TearDown() override { ui::setTextMeasurerForTesting(nullptr); }
  ui::FixedTextMeasurer measurer_;  // 13 px: 7 pixels a character, 8 in the semibold font
};

// A procedure that looks at the made dialog and ends it at once.
struct Inspect : player::DialogProcedure {
  std::function<void(ui::WindowHandle)> look;
  bool initDialog(ui::WindowHandle dialog) override {
    look(dialog);
    ui::endDialog(dialog, 1);
    return true;
  }
};

DialogBuilder exportDialog() {
  DialogBuilder b("Export a video", 520);
  b.addHeading("Output");
  b.addFileRow(100, 101, "File");
  b.addLabeledCombo(102, "Size", 160);
  b.addLabeledCombo(103, "Quality", 90);
  b.addNote(104, "A note of two lines.", 2);
  b.addButton(1, "Export", true).addButton(2, "Cancel");
  return b;
}

TEST_F(ThemedDialogs, WorkedExampleRowsFooterAndButtons) {
  const DialogBuilder b = exportDialog();
  EXPECT_EQ(b.split(), 204);
  EXPECT_EQ(b.valueWidth(), 284);
  EXPECT_EQ(b.cursorY, 174);
  struct Expected {
    DialogItemKind kind;
    int x, y, width, height;
  };
  const Expected expected[] = {
      {DialogItemKind::heading, 16, 18, 488, 22},  {DialogItemKind::label, 16, 43, 196, 24},
      {DialogItemKind::edit, 220, 43, 248, 24},    {DialogItemKind::pushButton, 472, 43, 32, 24},
      {DialogItemKind::label, 16, 73, 196, 24},    {DialogItemKind::comboBox, 220, 73, 284, 184},
      {DialogItemKind::label, 16, 103, 196, 24},   {DialogItemKind::comboBox, 220, 103, 284, 114},
      {DialogItemKind::note, 16, 134, 488, 36},
  };
  ASSERT_EQ(b.items.size(), std::size(expected));
  for (std::size_t i = 0; i < b.items.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& item = b.items[i];
    EXPECT_EQ(item.kind, expected[i].kind);
    EXPECT_EQ(item.x, expected[i].x);
    EXPECT_EQ(item.y, expected[i].y);
    EXPECT_EQ(item.width, expected[i].width);
    EXPECT_EQ(item.height, expected[i].height);
  }

  const player::DialogFooterLayout f = player::layoutDialogFooter(b, 1.0f);
  EXPECT_EQ(f.buttonTop, 194);
  EXPECT_EQ(f.footerTop, 182);
  EXPECT_EQ(f.clientWidth, 520);
  EXPECT_EQ(f.clientHeight, 234);
  EXPECT_EQ(f.buttonX, (std::vector<int>{320, 416}));
  EXPECT_EQ(f.buttonWidth, (std::vector<int>{88, 88}));

  const player::DialogFooterLayout big = player::layoutDialogFooter(b, 1.5f);
  EXPECT_EQ(big.footerTop, 273);
  EXPECT_EQ(big.clientWidth, 780);
  EXPECT_EQ(big.clientHeight, 351);
}

TEST_F(ThemedDialogs, RunMakesTheControlsWhereTheBuilderPutsThem) {
  const DialogBuilder b = exportDialog();
  std::vector<ui::Rect> rects;
  ui::Rect client;
  int defaultId = 0;
  std::optional<int> headingRole, labelRole;
  ui::WindowHandle firstStop = nullptr, fileEdit = nullptr;
  std::unique_ptr<ui::Bitmap> image;
  Inspect proc;
  proc.look = [&](ui::WindowHandle dialog) {
    for (int id : {100, 101, 102, 103, 104, 1, 2}) rects.push_back(ui::controlRect(ui::controlById(dialog, id)));
    client = ui::clientRect(dialog);
    defaultId = ui::defaultButton(dialog);
    const std::vector<ui::WindowHandle> controls = ui::dialogControls(dialog);
    headingRole = ui::windowProperty(controls.at(0), player::kThemedRoleProperty);
    labelRole = ui::windowProperty(controls.at(1), player::kThemedRoleProperty);
    firstStop = ui::firstTabStop(dialog);
    fileEdit = ui::controlById(dialog, 100);
    image = std::make_unique<ui::Bitmap>(ui::renderWindow(dialog));
    EXPECT_EQ(player::themedDialogState(dialog)->footerTop, 182);
  };
  EXPECT_EQ(b.run(nullptr, &proc), 1);
  ASSERT_EQ(rects.size(), 7u);
  const auto rect = [](int x, int y, int w, int h) { return ui::Rect{x, y, x + w, y + h}; };
  // Drop-down lists hold their closed face only.
  const ui::Rect expected[] = {rect(220, 43, 248, 24), rect(472, 43, 32, 24), rect(220, 73, 284, 24),
                               rect(220, 103, 284, 24), rect(16, 134, 488, 36), rect(320, 194, 88, 28),
                               rect(416, 194, 88, 28)};
  for (std::size_t i = 0; i < rects.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rects[i].left, expected[i].left);
    EXPECT_EQ(rects[i].top, expected[i].top);
    EXPECT_EQ(rects[i].right, expected[i].right);
    EXPECT_EQ(rects[i].bottom, expected[i].bottom);
  }
  EXPECT_EQ(client.width(), 520);
  EXPECT_EQ(client.height(), 234);
  EXPECT_EQ(defaultId, 1);
  EXPECT_EQ(headingRole, 3);
  EXPECT_EQ(labelRole, 1);
  EXPECT_EQ(firstStop, fileEdit);

  // Painted: the body above the footer line, the line, the footer band, the primary button's face,
  // the heading's text and a drop-down list's face.
  ASSERT_TRUE(image);
  const auto colour = [&](int x, int y) { return image->pixel(x, y) & 0xFFFFFFu; };
  EXPECT_EQ(colour(4, 100), 0x272727u);
  EXPECT_EQ(colour(4, 182), 0x3B3B3Bu);
  EXPECT_EQ(colour(4, 220), 0x1C1C1Cu);
  EXPECT_EQ(colour(325, 200), 0xE87D0Du);
  EXPECT_EQ(colour(420 + 4, 200), 0x303030u);  // the neutral "Cancel" button
  EXPECT_EQ(colour(230, 76), 0x303030u);       // inside the first drop-down list's face
  bool headingText = false;
  for (int y = 18; y < 40; ++y) {
    for (int x = 16; x < 80; ++x) headingText = headingText || colour(x, y) == 0xFFB869u;
  }
  EXPECT_TRUE(headingText);
}

// An edit is framed by one pixel of the border colour, and of the accent while it has the focus.
TEST_F(ThemedDialogs, AnEditTakesTheAccentFrameWhileItHasTheFocus) {
  DialogBuilder b("Rename view", 380);
  b.addLabeledEdit(30, "Name", 0);
  b.addButton(1, "OK", true).addButton(2, "Cancel");
  struct Look : player::DialogProcedure {
    std::unique_ptr<ui::Bitmap> before, focused;
    ui::Rect edit;
    bool initDialog(ui::WindowHandle dialog) override {
      edit = ui::controlRect(ui::controlById(dialog, 30));
      before = std::make_unique<ui::Bitmap>(ui::renderWindow(dialog));
      // Shown, the dialog gives its first tab stop, the edit, the focus.
      QTimer::singleShot(0, [this, dialog] {
        // The offscreen platform activates no window by itself.
        static_cast<QWidget*>(dialog)->activateWindow();
        QApplication::processEvents();
        focused = std::make_unique<ui::Bitmap>(ui::renderWindow(dialog));
        ui::endDialog(dialog, 1);
      });
      return true;
    }
  } look;
  EXPECT_EQ(b.run(nullptr, &look), 1);
  ASSERT_TRUE(look.before && look.focused);
  const ui::Rect& e = look.edit;
  const int middle = (e.top + e.bottom) / 2;
  for (const auto& [x, y] : {std::pair{e.left, middle}, {e.right - 1, middle}, {e.left + 10, e.top}, {e.left + 10, e.bottom - 1}}) {
    EXPECT_EQ(look.before->pixel(x, y) & 0xFFFFFFu, 0x525252u) << x << "," << y;
    EXPECT_EQ(look.focused->pixel(x, y) & 0xFFFFFFu, 0xE87D0Du) << x << "," << y;
  }
  EXPECT_EQ(look.focused->pixel(e.left + 1, middle) & 0xFFFFFFu, 0x1C1C1Cu);  // the field inside the frame
}

TEST_F(ThemedDialogs, HeadingsButtonsAndDialogsWithoutFooter) {
  DialogBuilder b("Rename", 380);
  b.addCheckBox(10, "Keep");
  b.addHeading("Later");  // not the first row: 6 more above it
  EXPECT_EQ(b.items[1].y, 12 + 30 + 6 + 6);
  const player::DialogFooterLayout none = player::layoutDialogFooter(b, 1.0f);
  EXPECT_EQ(none.footerTop, -1);
  EXPECT_EQ(none.clientHeight, b.cursorY + 16);

  // Seven semibold characters are 56 pixels (the minimum width still holds), eight are 64 (+32).
  b.addButton(5, "Options", false, true).addButton(6, "Defaults!", false, true);
  b.addButton(1, "OK", true).addButton(2, "Cancelling");
  const player::DialogFooterLayout f = player::layoutDialogFooter(b, 1.0f);
  EXPECT_EQ(f.buttonWidth, (std::vector<int>{88, 104, 88, 112}));
  EXPECT_EQ(f.buttonX, (std::vector<int>{16, 112, 380 - 16 - 112 - 8 - 88, 380 - 16 - 112}));
}

TEST_F(ThemedDialogs, TemplateWordsReadBackAndBadTemplatesDoNotRun) {
  const std::vector<std::uint16_t> words = player::serializeDialogTemplate("Ab");
  const std::vector<std::uint16_t> expected = {0x00C0, 0x80C8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'A', 'b', 0,
                                               9,      'S',    'e', 'g', 'o', 'e', ' ', 'U', 'I', 0};
  EXPECT_EQ(words, expected);
  const std::optional<ui::DialogTemplate> t = ui::readDialogTemplate(words);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->title, u"Ab");
  EXPECT_EQ(t->pointSize, 9);
  EXPECT_EQ(t->typeface, u"Segoe UI");

  // 9 points are 12 pixels: 6-pixel characters, so 4 dialog units across are 6 pixels, 8 down 15.
  const ui::DialogBaseUnits units = ui::dialogBaseUnits(ui::templateFont(*t));
  EXPECT_EQ(units.x, 6);
  const ui::Rect mapped = ui::mapDialogRect(units, ui::Rect{4, 8, 40, 16});
  EXPECT_EQ(mapped.left, 6);
  EXPECT_EQ(mapped.right, 60);
  EXPECT_EQ(mapped.top, units.y);

  const std::vector<std::uint16_t> cut(words.begin(), words.end() - 3);  // typeface not terminated
  EXPECT_FALSE(ui::readDialogTemplate(cut));
  Inspect proc;
  proc.look = [](ui::WindowHandle) { ADD_FAILURE() << "a bad template made a dialog"; };
  EXPECT_EQ(player::runThemedDialog(cut, nullptr, &proc, nullptr), -1);
}

TEST_F(ThemedDialogs, TextsTooWideForTheirControlsAreReported) {
  DialogBuilder b("Cut", 380);  // label column 138 wide, value column 202
  b.addLabeledValue(20, "A label much too long for it", "v");  // 28 characters: 196 > 138
  b.addLabeledValue(21, "Fits", "v");
  b.addCheckBox(22, "Twenty-six characters wide");  // 182 > 202 - 22
  b.addCheckBox(23, "Twenty-five characters wi");   // 175 fits in 180
  std::string toolTip, fitting;
  Inspect proc;
  proc.look = [&](ui::WindowHandle dialog) {
    const std::vector<ui::WindowHandle> controls = ui::dialogControls(dialog);
    toolTip = ui::toolTip(controls.at(0));
    fitting = ui::toolTip(controls.at(2)) + ui::toolTip(controls.at(5));
  };
  player::initTheme();  // its own start-up line stays out of the captured output
  testing::internal::CaptureStdout();
  b.run(nullptr, &proc);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "FORM TEXT CUT id=65535 need=196 room=138 text=\"A label much too long for it\"\n"
            "FORM TEXT CUT id=22 need=182 room=180 text=\"Twenty-six characters wide\"\n");
  EXPECT_EQ(toolTip, "A label much too long for it");
  EXPECT_EQ(fitting, "");
}

TEST(DialogPlacement, CentredOnTheOwnerAndKeptInsideTheWorkArea) {
  const ui::Rect work{0, 0, 1000, 800};
  struct Case {
    std::optional<ui::Rect> owner;
    int x, y;
  };
  const Case cases[] = {
      {ui::Rect{100, 100, 500, 400}, 200, 150},   // centred on the owner
      {std::nullopt, 400, 300},                   // no usable owner: centred on the work area
      {ui::Rect{-600, -500, -100, -100}, 0, 0},   // never past the left or top edge
      {ui::Rect{900, 700, 1300, 1000}, 800, 600}, // nor past the right or bottom edge
  };
  for (const Case& c : cases) {
    const ui::Point at = player::centreDialog(200, 200, c.owner, work);
    EXPECT_EQ(at.x, c.x);
    EXPECT_EQ(at.y, c.y);
  }
  // A dialog wider than the work area starts at its left edge.
  EXPECT_EQ(player::centreDialog(1200, 100, std::nullopt, work).x, 0);
}

}  // namespace

namespace {

// The scale override is read once per process, so the dialog is built in a child process of its own
// (an earlier test of this program may have read it already); the child exits 0 when every length is
// as expected and names the others.
[[noreturn]] void buildScaledDialog() {
  platform::setEnvironment("K3_UI_SCALE", "1.5");
  ui::ensureApplication();
  ui::FixedTextMeasurer measurer;
  ui::setTextMeasurerForTesting(&measurer);
  DialogBuilder b("Scaled", 380);
  b.addLabeledEdit(30, "Name", 0, "px");  // edit 45 % of 202 = 90 wide, suffix note beside it
  b.addButton(1, "OK", true);
  ui::Rect edit, note, ok, client;
  int fontHeight = 0;
  Inspect proc;
  proc.look = [&](ui::WindowHandle dialog) {
    const std::vector<ui::WindowHandle> controls = ui::dialogControls(dialog);
    edit = ui::controlRect(controls.at(1));
    note = ui::controlRect(controls.at(2));
    ok = ui::controlRect(ui::controlById(dialog, 1));
    client = ui::clientRect(dialog);
    fontHeight = player::uiFont(player::themedDialogState(dialog)->scale)->logFont().height;
  };
  const int result = b.run(nullptr, &proc);
  ui::setTextMeasurerForTesting(nullptr);
  const struct {
    const char* what;
    int got, want;
  } checks[] = {
      {"result", result, 1},
      {"edit.left", edit.left, 243},        // lround(162 * 1.5)
      {"edit.top", edit.top, 23},           // lround(15 * 1.5) = 22.5 rounded away from zero
      {"edit.width", edit.width(), 135},
      {"note.left", note.left, 390},        // (146 + 24 + 90) * 1.5
      {"ok.top", ok.top, 93},               // buttons at 42 + 20
      {"client.width", client.width(), 570},
      {"client.height", client.height(), 153},  // lround(102 * 1.5)
      {"fontHeight", fontHeight, -20},
  };
  int wrong = 0;
  for (const auto& c : checks) {
    if (c.got == c.want) continue;
    std::fprintf(stderr, "%s is %d, not %d\n", c.what, c.got, c.want);
    ++wrong;
  }
  std::_Exit(wrong == 0 ? 0 : 1);
}

TEST(ThemedDialogScale, EveryLengthIsScaledAndRoundedAtOneAndAHalf) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(buildScaledDialog(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace themed_dialog_test
