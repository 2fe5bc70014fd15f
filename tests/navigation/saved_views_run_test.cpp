// Hidden runs of the program sharing one settings folder: views saved, given their thumbnails and
// renamed in one run are there in the next, for a copy of the package in another folder; a damaged
// views file does not stop the scene; --no-settings writes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "documents/saved_views.h"
#include "platform/imaging.h"
#include "support/program_run.h"
#include "support/sample_package.h"

namespace saved_views_run_test {

namespace {

namespace fs = std::filesystem;

// The text after the prefix up to the end of its line in the log, or "<missing>".
std::string lineAfter(const std::string& out, const std::string& prefix) {
  const std::size_t at = out.find(prefix);
  if (at == std::string::npos) return "<missing>";
  const std::size_t start = at + prefix.size();
  return out.substr(start, out.find('\n', start) - start);
}

struct Runs {
  fs::path folder = log_files_test::freshFolder();
  fs::path settings = folder / "settings" / "player.ini";

  testsupport::ProgramResult run(const fs::path& package, const std::string& script, const std::string& name,
                                 std::vector<std::string> extra = {}) {
    log_files_test::writeBytes(folder / (name + ".txt"), script);
    std::vector<std::string> args = {"--hidden", "--resolution", "320x180", "--log-dir", (folder / "logs").string(),
                                     "--instance-id", name, "--session-dir", (folder / name).string(),
                                     "--exit-after", "30", "--input-script", (folder / (name + ".txt")).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(package.string());
    return testsupport::runPlayer(args);
  }
};

TEST(SavedViewsRun, ViewsSavedInOneRunAreThereInTheNext) {
  Runs runs;
  const fs::path package = runs.folder / "a" / "villa.halvane";
  fs::create_directories(package.parent_path());
  testsupport::samplePackageManifest().writeArchive(package);
  const std::vector<std::string> withSettings = {"--settings", runs.settings.string()};

  // Run 1: two views without names, each left to settle into its thumbnail; the second renamed.
  const testsupport::ProgramResult first =
      runs.run(package, "0.1 saveview\n3 saveview\n6 renameview 3 Terrace\n6.2 quit\n", "run1", withSettings);
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  const std::string file = lineAfter(first.out, "PLAYER VIEWS file=");
  EXPECT_EQ(file.rfind((runs.settings.parent_path() / "Saved views").string() + "/", 0), 0u) << first.out;
  EXPECT_NE(first.out.find("PLAYER VIEW SAVE name=My view 1 index=2 saved=1 sun=0\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("PLAYER VIEW SAVE name=My view 2 index=3 saved=2 sun=0\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("PLAYER VIEW THUMBNAIL index=2 "), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("PLAYER VIEW THUMBNAIL index=3 "), std::string::npos) << first.out;

  // Run 2, a copy of the package elsewhere: the views with the new name and their thumbnails,
  // exported to the session folder.
  const fs::path copy = runs.folder / "b" / "copy.halvane";
  fs::create_directories(copy.parent_path());
  fs::copy_file(package, copy);
  const testsupport::ProgramResult second = runs.run(copy, "0.1 exportviews mine.hviews\n0.2 quit\n", "run2", withSettings);
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(lineAfter(second.out, "PLAYER VIEWS file="), file.substr(0, file.find(" loaded=")) + " loaded=2");
  const fs::path exported = runs.folder / "run2" / "mine.hviews";
  EXPECT_EQ(lineAfter(second.out, "PLAYER VIEWS EXPORT file="), exported.string() + " count=2");
  const SavedViewsFile views = readSavedViewsFile(exported);
  ASSERT_EQ(views.views.size(), 2u);
  EXPECT_EQ(views.views[0].name, "My view 1");
  EXPECT_EQ(views.views[1].name, "Terrace");
  for (const CameraBookmark& view : views.views) {
    ASSERT_FALSE(view.thumbnail.empty()) << view.name;
    const platform::DecodedImage picture = platform::decodeImage(view.thumbnail);
    EXPECT_EQ(picture.width, 150u);
    EXPECT_EQ(picture.height, 84u);
  }

  // A damaged file is reported and skipped; the scene opens.
  const fs::path stored = file.substr(0, file.find(" loaded="));
  log_files_test::writeBytes(stored, "{\"format\":\"HalvaneViews\",\"formatVersion\":1,\"views\":[{\"name\":7");
  const testsupport::ProgramResult third = runs.run(package, "0.1 quit\n", "run3", withSettings);
  ASSERT_EQ(third.exitCode, 0) << third.out << third.err;
  EXPECT_NE(third.out.find("PLAYER VIEWS unreadable: "), std::string::npos) << third.out;
  EXPECT_NE(third.out.find(" loaded=0\n"), std::string::npos) << third.out;
  EXPECT_NE(third.out.find("PLAYER FIRST FRAME"), std::string::npos) << third.out;

  // Without settings a view is saved for the run only.
  const fs::path elsewhere = runs.folder / "elsewhere" / "player.ini";
  const testsupport::ProgramResult fourth =
      runs.run(package, "0.1 saveview\n0.3 quit\n", "run4", {"--no-settings", "--settings", elsewhere.string()});
  ASSERT_EQ(fourth.exitCode, 0) << fourth.out << fourth.err;
  EXPECT_NE(fourth.out.find("PLAYER VIEWS not persisted (--no-settings)\n"), std::string::npos) << fourth.out;
  EXPECT_NE(fourth.out.find("PLAYER VIEW SAVE name=My view 1 "), std::string::npos) << fourth.out;
  EXPECT_FALSE(fs::exists(elsewhere.parent_path()));
}

}  // namespace

}  // namespace saved_views_run_test
