// Saving views: their names and limits, the lens and the user's sun they keep, the thumbnail taken
// once the image has settled (or skipped when the view moved first), and what deleting the last view
// takes with it.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/dispatcher_fixture.h"
#include "documents/saved_views.h"
#include "platform/clock.h"
#include "platform/imaging.h"
#include "support/stdout_capture.h"

namespace saved_view_thumbnail_test {

namespace {

namespace fs = std::filesystem;

// A shown scene of three project cameras whose package allows saving views, with its views file.
struct ViewsScene : dispatcher_test::ShownScene {
  ViewsScene() {
    app->openedPackage.emplace();
    app->openedPackage->manifest.title = "Villa";
    app->playerFeatures.saveCamera = true;
    app->projectCameraCount = app->project.cameras.size();
    testsupport::StdoutCapture quiet;
    app->loadSavedViews();
  }

  std::string save(const std::string& name = {}) {
    testsupport::StdoutCapture capture;
    app->saveView(name);
    return capture.text();
  }
  std::string capture() {
    testsupport::StdoutCapture capture;
    app->captureViewThumbnail();
    return capture.text();
  }
};

// Replaces the process clock for the life of a test.
struct ManualTime {
  platform::ManualClock clock;
  ManualTime() { platform::setClockForTesting(&clock); }
  ~ManualTime() { platform::setClockForTesting(nullptr); }
};

TEST(SavedViews, NamesAndLimits) {
  ViewsScene scene;
  scene.save();
  scene.save();
  scene.save("Hall");
  EXPECT_EQ(scene.save("hall"), "PLAYER VIEW SAVE name=hall (2) index=6 saved=4 sun=0\n");
  const std::vector<CameraBookmark>& cameras = scene.app->project.cameras;
  ASSERT_EQ(cameras.size(), 7u);
  EXPECT_EQ(cameras[3].name, "My view 1");
  EXPECT_EQ(cameras[4].name, "My view 2");
  EXPECT_EQ(cameras[5].name, "Hall");
  EXPECT_EQ(cameras[6].name, "hall (2)");
  // A long name is cut to 100 characters, never inside a pair.
  std::string longName(99, 'x');
  longName += "\xF0\x9F\x8F\xA0 and more";
  scene.save(longName);
  EXPECT_EQ(cameras.back().name, std::string(99, 'x'));
  // A camera that is no valid view is not saved.
  scene.app->camera().focus[0] = std::numeric_limits<float>::quiet_NaN();
  scene.save("Broken");
  EXPECT_EQ(cameras.size(), 8u);
  EXPECT_EQ(scene.app->uiState.statusLine, "This view cannot be saved");
  scene.app->camera().focus[0] = 0.0f;

  // 64 saved views at most; the 65th is refused.
  while (cameras.size() < 3 + kMaxSavedViews) scene.save();
  EXPECT_EQ(cameras.back().name, "My view 61");
  scene.save();
  EXPECT_EQ(cameras.size(), 3 + kMaxSavedViews);
  EXPECT_EQ(scene.app->uiState.statusLine, "You have saved the most views this project can keep. Delete one first.");
  EXPECT_EQ(readSavedViewsFile(scene.app->savedViewsPath).views.size(), kMaxSavedViews);

  // A project of 256 cameras takes no view at all.
  dispatcher_test::ShownScene full(std::vector<std::string>(kMaxCameraBookmarks, "Camera"));
  full.app->playerFeatures.saveCamera = true;
  full.app->projectCameraCount = kMaxCameraBookmarks;
  full.app->saveView("One more");
  EXPECT_EQ(full.app->project.cameras.size(), kMaxCameraBookmarks);
  EXPECT_EQ(full.app->uiState.statusLine, "You have saved the most views this project can keep. Delete one first.");
}

TEST(SavedViews, TheLensAndAMovedSunAreKept) {
  ViewsScene scene;
  scene.app->lighting.clipNear = 0.25f;
  scene.app->lighting.horizontalTilt = 3.0f;
  scene.app->lighting.stereoEyeDistance = 0.07f;
  scene.save("Plain");
  const CameraBookmark& plain = scene.app->project.cameras[3];
  EXPECT_TRUE(plain.hasLens);
  EXPECT_EQ(plain.lens.clipNear, 0.25f);
  EXPECT_EQ(plain.lens.horizontalTilt, 3.0f);
  EXPECT_EQ(plain.lens.stereoEyeDistance, 0.07f);
  EXPECT_FALSE(plain.viewOverrides.environment) << "the sun was not moved";

  scene.app->playerFeatures.moveSun = true;
  scene.app->lighting.sunIntensity = 1.0f;
  scene.app->project.sunLocation.latitude = 38.7f;
  scene.app->lighting.sunAzimuth = scene.app->sunBaselineAzimuth + 20.0f;
  EXPECT_NE(scene.save("Sunny").find(" sun=1\n"), std::string::npos);
  const CameraBookmark& sunny = scene.app->project.cameras[4];
  ASSERT_TRUE(sunny.viewOverrides.environment);
  EXPECT_EQ(sunny.viewOverrides.environment->lighting.sunAzimuth, scene.app->lighting.sunAzimuth);
  EXPECT_EQ(sunny.viewOverrides.environment->sunLocation.latitude, 38.7f);
  // The file keeps it for the next run.
  const SavedViewsFile stored = readSavedViewsFile(scene.app->savedViewsPath);
  ASSERT_EQ(stored.views.size(), 2u);
  ASSERT_TRUE(stored.views[1].viewOverrides.environment);
  EXPECT_EQ(stored.views[1].viewOverrides.environment->lighting.sunAzimuth, scene.app->lighting.sunAzimuth);
}

TEST(SavedViews, TheThumbnailWaitsForASettledImageAndIsSkippedWhenTheViewMoves) {
  ManualTime time;
  ViewsScene scene;
  scene.app->renderer = std::make_unique<Renderer>(320, 180);
  scene.save("Hall");
  // 15 samples and 2.4 s: not settled yet.
  scene.app->renderer->accumulation().setFigures({.samples = 15});
  time.clock.advance(std::chrono::milliseconds(2400));
  EXPECT_EQ(scene.capture(), "");
  EXPECT_TRUE(scene.app->project.cameras[3].thumbnail.empty());
  time.clock.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(scene.capture().rfind("PLAYER VIEW THUMBNAIL index=3 bytes=", 0), 0u);
  const std::string& png = scene.app->project.cameras[3].thumbnail;
  const platform::DecodedImage decoded = platform::decodeImage(png);
  EXPECT_EQ(decoded.width, 150u);
  EXPECT_EQ(decoded.height, 84u);
  const player::UiImage* picture = scene.app->uiState.stripItems[3].thumbnail.get();
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->width, 164u);
  EXPECT_EQ(picture->height, 92u);
  EXPECT_EQ(picture->bgra[0], 0x80) << "the renderer's plain grey";
  EXPECT_EQ(readSavedViewsFile(scene.app->savedViewsPath).views[0].thumbnail, png);
  EXPECT_EQ(scene.capture(), "") << "taken once";

  // 16 samples settle at once; a view moved first gets no thumbnail.
  scene.save("Porch");
  scene.app->renderer->accumulation().setFigures({.samples = 16});
  EXPECT_NE(scene.capture(), "");
  scene.save("Deck");
  scene.app->camera().azimuth += 0.1f;
  EXPECT_EQ(scene.capture(), "PLAYER VIEW THUMBNAIL skipped (the view changed first)\n");
  EXPECT_TRUE(scene.app->project.cameras[5].thumbnail.empty());
  EXPECT_EQ(scene.app->pendingThumbnail.camera, -1);

  // A renderer whose image cannot make a thumbnail: the view stays without one.
  scene.app->renderer = std::make_unique<Renderer>(100, 50);
  scene.save("Small");
  time.clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(scene.capture().rfind("PLAYER VIEW THUMBNAIL failed: ", 0), 0u);
  EXPECT_TRUE(scene.app->project.cameras[6].thumbnail.empty());
}

TEST(SavedViews, DeletingTheLastViewTakesItsGroupFileAndPendingThumbnail) {
  ViewsScene scene;
  scene.save("Hall");
  scene.save("Porch");
  ASSERT_EQ(scene.app->uiState.cameraGroups.size(), 1u);
  EXPECT_EQ(scene.app->uiState.cameraGroups[0].name, "My views");
  EXPECT_EQ(scene.app->uiState.cameraGroups[0].count, 2);
  scene.app->uiState.selectedGroup = 0;
  EXPECT_EQ(scene.app->pendingThumbnail.camera, 4);

  scene.app->deleteView(3);
  EXPECT_EQ(scene.app->pendingThumbnail.camera, 3) << "the pending view moved down";
  EXPECT_EQ(scene.app->uiState.cameraGroups[0].count, 1);
  scene.app->previewPlaying = true;
  testsupport::StdoutCapture capture;
  scene.app->deleteView(3);
  EXPECT_NE(capture.text().find("PLAYER VIDEO PLAY END at=0 reason=view deleted\n"), std::string::npos);
  EXPECT_EQ(scene.app->pendingThumbnail.camera, -1);
  EXPECT_TRUE(scene.app->uiState.cameraGroups.empty());
  EXPECT_EQ(scene.app->uiState.selectedGroup, -1);
  EXPECT_FALSE(fs::exists(scene.app->savedViewsPath));
  EXPECT_EQ(scene.app->project.cameras.size(), 3u);
}

}  // namespace

}  // namespace saved_view_thumbnail_test
