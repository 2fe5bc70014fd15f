#pragma once

// The scene-data stage of the load thread and the clipper marking of the loaded instances. The
// stage shares the error rule of the project stage (documents/project_stage.h): whatever goes wrong
// inside it becomes a SceneDataError that names the stage; package errors pass unchanged.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "documents/clippers.h"
#include "documents/project_stage.h"
#include "scene/asset.h"

namespace player {

// Runs the operation under the stage's error rule: a k3pkg::PackageError or a SceneDataError passes
// unchanged; a JSON error, an allocation failure ("<label>: not enough memory") or any other standard
// exception becomes a SceneDataError "<label>: <message>"; exceptions of other types pass unchanged.
void runSceneStage(std::string_view label, const std::function<void()>& operation);

// The Asset of the scene file, loaded whole under the stage's error rule.
std::unique_ptr<Asset> makeAsset(std::string_view label, const std::filesystem::path& scenePath);

// Sets the clip mask (bits 0..7 of the hit-group contribution) of every instance: bit i for the
// instances that clipper i (of the first eight) cuts. The other bits of the word stay as they are.
void markClipperInstances(const std::vector<Clipper>& clippers, std::vector<InstanceRecord>& instances);

}  // namespace player
