// Saved views kept per package: the file beside the settings file named by the manifest's key, read
// at scene ready and rewritten by every save, rename and delete; --no-settings or no settings folder,
// an unreadable file and a folder that cannot be made.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/dispatcher_fixture.h"
#include "documents/saved_views.h"
#include "support/stdout_capture.h"

namespace saved_views_store_test {

namespace {

namespace fs = std::filesystem;

// A shown scene of three project cameras whose package allows saving views.
void openPackage(player::PlayerApp& app, const fs::path& packagePath, const std::string& title = "Villa") {
  app.openedPackage.emplace();
  k3pkg::Manifest& manifest = app.openedPackage->manifest;
  manifest.title = title;
  manifest.createdUtc = "2026-03-01T10:00:00Z";
  manifest.files = {{"scene.olr", 1000, std::string(64, 'a'), 0, ""}, {"project.json", 24, std::string(64, 'b'), 0, ""}};
  app.openedPackage->packagePath = packagePath;
  app.playerFeatures.saveCamera = true;
  app.projectCameraCount = app.project.cameras.size();
}

std::string load(player::PlayerApp& app) {
  testsupport::StdoutCapture capture;
  app.loadSavedViews();
  return capture.text();
}

TEST(SavedViewsStore, ViewsAreKeptPerPackageWhereverItLies) {
  // The scenes of one test share its folder: made before anything is written.
  dispatcher_test::ShownScene first;
  dispatcher_test::ShownScene second;
  dispatcher_test::ShownScene other;
  openPackage(*first.app, first.folder / "a" / "villa.halvane");
  const std::string key = first.app->savedViewsFileKey();
  ASSERT_EQ(key.size(), 24u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  const fs::path file = first.ini.parent_path() / "Saved views" / (key + ".hviews");
  EXPECT_NE(load(*first.app).find("PLAYER VIEWS file=" + file.string() + " loaded=0\n"), std::string::npos);
  EXPECT_EQ(first.app->savedViewsPath, file);

  first.app->saveView("Hall");
  first.app->saveView("Porch");
  ASSERT_TRUE(fs::is_regular_file(file));
  first.app->renameView(4, "Deck");
  EXPECT_EQ(readSavedViewsFile(file).views.size(), 2u);
  EXPECT_EQ(readSavedViewsFile(file).views[1].name, "Deck");
  EXPECT_EQ(readSavedViewsFile(file).packageKey, key);

  // The same package in another folder finds them; another package does not.
  second.app->settings = first.app->settings;
  openPackage(*second.app, second.folder / "b" / "copy.halvane");
  EXPECT_EQ(second.app->savedViewsFileKey(), key);
  const std::string out = load(*second.app);
  EXPECT_NE(out.find(" loaded=2\n"), std::string::npos) << out;
  ASSERT_EQ(second.app->project.cameras.size(), 5u);
  EXPECT_EQ(second.app->project.cameras[3].name, "Hall");
  EXPECT_EQ(second.app->project.cameras[4].name, "Deck");
  EXPECT_EQ(second.app->project.cameras[4].group, "My views");
  ASSERT_EQ(second.app->uiState.stripItems.size(), 5u);
  EXPECT_TRUE(second.app->uiState.stripItems[4].userView);
  EXPECT_EQ(second.app->stripCameras[4], 4);

  other.app->settings = first.app->settings;
  openPackage(*other.app, first.folder / "a" / "villa.halvane", "Other villa");
  EXPECT_NE(other.app->savedViewsFileKey(), key);
  EXPECT_NE(load(*other.app).find(" loaded=0\n"), std::string::npos);

  // Deleting the last view deletes the file.
  second.app->deleteView(4);
  EXPECT_TRUE(fs::exists(file));
  second.app->deleteView(3);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
}

TEST(SavedViewsStore, NoSettingsWritesNothing) {
  // --no-settings, and a settings file that has no folder to live in (the user's folders cannot be
  // found or made): a load makes the project's folder current, and no views file may land there.
  for (const bool noFolder : {false, true}) {
    SCOPED_TRACE(noFolder ? "no settings folder" : "--no-settings");
    dispatcher_test::ShownScene scene;
    if (noFolder) {
      scene.app->settings.path.clear();
    } else {
      scene.app->settings.enabled = false;
    }
    const fs::path project = scene.folder / "project";
    fs::create_directories(project);
    const fs::path before = fs::current_path();
    fs::current_path(project);
    openPackage(*scene.app, scene.folder / "villa.halvane");
    EXPECT_EQ(load(*scene.app), "PLAYER VIEWS not persisted (--no-settings)\n");
    EXPECT_TRUE(scene.app->savedViewsPath.empty());
    scene.app->saveView("Hall");
    fs::current_path(before);
    EXPECT_EQ(scene.app->project.cameras.size(), 4u);
    EXPECT_FALSE(fs::exists(scene.ini.parent_path() / "Saved views"));
    EXPECT_TRUE(fs::is_empty(project));
  }
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be read loads no view, and the next save keeps it beside the new file under a
// name that says so, byte for byte, rather than replacing it.
TEST(SavedViewsStore, AnUnreadableFileIsKeptAsideWhenViewsAreSaved) {
  const std::string head = R"({"format":"HalvaneViews","formatVersion":1,)";
  const std::string view = R"({"name":"Hall","view":{"azimuth":0.25}})";
  struct Case {
    std::string text;
    std::string message;  // a part of the unreadable line
  };
  const Case cases[] = {
      {R"({"format":"HalvaneViews","views":[{"name":)", "(not JSON)"},  // cut short
      {R"({"format":5})", ""},
      {head + R"("views":[{"name":[1]}]})", ""},
      {R"({"format":"HalvaneViews","formatVersion":2,"views":[)" + view + "]}", "written by a newer Halvane"},
      {head + R"("views":[{"name":")" + std::string(129, 'n') + R"(","view":{}}]})", "Invalid camera name"},
      {head + R"("views":[{"name":"A","view":{},"thumbnailPng":"not base64!"}]})", ""},
      {head + R"("views":[{"name":"A","view":{},"fieldOfView":NaN}]})", "(not JSON)"},
      {head + R"("views":[{"name":"A","view":{},"fieldOfView":1e999}]})", "(not JSON)"},
      {head + R"("views":[{"name":"A","view":{},"fieldOfView":171}]})",
       "The saved views file contains an invalid numeric value"},
      {head + R"("views":[{"name":"A","view":{},"lens":{"lensShiftX":11}}]})",
       "The saved views file contains an invalid numeric value"},
      {head + R"("title":")" + std::string(kMaxSavedViewsFileBytes, 't') + R"(","views":[)" + view + "]}",
       "larger than 8 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 100));
    dispatcher_test::ShownScene scene;
    openPackage(*scene.app, scene.folder / "villa.halvane");
    const fs::path file = scene.ini.parent_path() / "Saved views" / (scene.app->savedViewsFileKey() + ".hviews");
    const fs::path aside = file.parent_path() / (scene.app->savedViewsFileKey() + ".unreadable.hviews");
    writeText(file, c.text);
    const std::string out = load(*scene.app);
    EXPECT_NE(out.find("PLAYER VIEWS unreadable: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("Project"), std::string::npos) << out;
    EXPECT_NE(out.find(" loaded=0\n"), std::string::npos) << out;
    EXPECT_EQ(scene.app->project.cameras.size(), 3u);
    EXPECT_FALSE(fs::exists(aside)) << "nothing moves until the file would be replaced";

    testsupport::StdoutCapture capture;
    scene.app->saveView("Porch");
    EXPECT_NE(capture.text().find("PLAYER VIEWS KEPT unreadable file=" + aside.string() + "\n"), std::string::npos)
        << capture.text();
    EXPECT_EQ(readSavedViewsFile(file).views.size(), 1u);
    EXPECT_TRUE(readText(aside) == c.text) << "the unreadable file is kept as it was";
  }

  // A second unreadable file of the same package does not take the first one's place; deleting the
  // last view (which removes the file) keeps it too.
  dispatcher_test::ShownScene scene;
  openPackage(*scene.app, scene.folder / "villa.halvane");
  const std::string key = scene.app->savedViewsFileKey();
  const fs::path folder = scene.ini.parent_path() / "Saved views";
  writeText(folder / (key + ".unreadable.hviews"), "first");
  writeText(folder / (key + ".hviews"), "second");
  load(*scene.app);
  scene.app->saveView("Porch");
  scene.app->deleteView(3);
  EXPECT_FALSE(fs::exists(folder / (key + ".hviews")));
  EXPECT_EQ(readText(folder / (key + ".unreadable.hviews")), "first");
  EXPECT_EQ(readText(folder / (key + ".unreadable-2.hviews")), "second");
}

TEST(SavedViewsStore, AFailedWriteKeepsTheViewsAndSaysSo) {
  dispatcher_test::ShownScene scene;
  openPackage(*scene.app, scene.folder / "villa.halvane");
  fs::create_directories(scene.ini.parent_path());
  std::ofstream(scene.ini.parent_path() / "Saved views") << "not a folder";
  load(*scene.app);
  testsupport::StdoutCapture capture;
  scene.app->saveView("Hall");
  EXPECT_NE(capture.text().find("PLAYER VIEWS store failed: "), std::string::npos) << capture.text();
  // The failure stays on show instead of the usual "Saved" notice.
  EXPECT_EQ(scene.app->uiState.statusLine.rfind("Your views could not be saved on this PC: ", 0), 0u)
      << scene.app->uiState.statusLine;
  ASSERT_EQ(scene.app->project.cameras.size(), 4u);
  EXPECT_EQ(scene.app->project.cameras[3].name, "Hall");
}

}  // namespace

}  // namespace saved_views_store_test
