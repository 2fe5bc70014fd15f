#pragma once

// An application object that shows a scene, for the tests of the action dispatcher: a renderer, the
// scene mode, a settings file, project cameras in the strip and moods. Log lines are captured.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "app/player_app.h"
#include "support/stdout_capture.h"

namespace dispatcher_test {

// An action of the kind with the numbers, amount and text, from the source.
inline player::InputAction action(std::int32_t kind, float x = 0.0f, float y = 0.0f, std::int32_t amount = -1,
                                  std::string text = {}, const char* source = "script") {
  player::InputAction a;
  a.kind = kind;
  a.x = x;
  a.y = y;
  a.amount = amount;
  a.text = std::move(text);
  a.source = source;
  return a;
}

struct ShownScene {
  std::filesystem::path folder = log_files_test::freshFolder();
  std::filesystem::path ini = folder / "settings" / "player.ini";
  std::unique_ptr<player::PlayerApp> app;

  explicit ShownScene(const std::vector<std::string>& cameras = {"Lobby", "Garden", "Roof"}) {
    app = std::make_unique<player::PlayerApp>(player::LaunchOptions{}, player::PlayerSettingsFile{ini, true}, nullptr,
                                              folder);
    app->renderer = std::make_unique<Renderer>();
    app->renderer->sceneBuffers().reserveTextureTable(16 * 4);  // the texture entries of 15 material layers
    app->uiState.mode = player::kUiModeScene;
    for (const std::string& name : cameras) addCamera(name);
    app->uiState.moodNames = {"Published", "Evening", "Night"};
  }

  // A project camera shown at the next strip position.
  void addCamera(const std::string& name, const std::string& group = {}) {
    CameraBookmark camera;
    camera.name = name;
    camera.group = group;
    camera.view.azimuth = 0.1f * static_cast<float>(app->project.cameras.size());
    app->project.cameras.push_back(camera);
    const auto index = static_cast<std::int32_t>(app->project.cameras.size() - 1);
    player::UiStripItem item;
    item.name = name;
    item.group = group;
    item.cameraIndex = index;
    app->uiState.stripItems.push_back(std::move(item));
    app->stripCameras.push_back(index);
  }

  // Dispatches the action and returns the log lines it wrote.
  std::string dispatch(const player::InputAction& a) {
    testsupport::StdoutCapture capture;
    app->dispatchCommand(a);
    return capture.text();
  }

  std::string setting(const char* key) const {
    return player::readPlayerSetting(player::PlayerSettingsFile{ini, true}, key, "<unset>");
  }
};

}  // namespace dispatcher_test
