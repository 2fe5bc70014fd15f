#pragma once

// The load step that reads the project document, and the error type of project and scene data
// problems that the application reports under the error code "scene-data".

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "documents/project_settings.h"

class SceneDataError : public std::runtime_error {
 public:
  explicit SceneDataError(const std::string& message) : std::runtime_error(message) {}
};

// Reads the project file. Every failure becomes a SceneDataError "<label>: <message>"
// ("<label>: not enough memory" when memory runs out); a SceneDataError passes through as it is.
ProjectSettings loadProjectStage(std::string_view label, const std::filesystem::path& projectFile);
