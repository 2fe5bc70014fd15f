#include "scene/load_stage.h"

#include "scene/scene_file_stream.h"

namespace {
thread_local LoadStageValue t_stage;
}

const LoadStageValue& currentLoadStage() { return t_stage; }

void restoreLoadStage(const LoadStageValue& saved) { t_stage = saved; }

LoadStage::LoadStage(const std::filesystem::path& path, const char* text) : saved_(t_stage) {
  t_stage.path = path;
  t_stage.text = text;
}

LoadStage::~LoadStage() { end(); }

void LoadStage::end() {
  if (!active_) return;
  active_ = false;
  restoreLoadStage(saved_);
}

std::string sceneFileErrorText(bool fileOpen) {
  std::string text = fileOpen ? "Incomplete scene file" : "Cannot open scene file";
  if (!t_stage.path.empty()) text += ": " + t_stage.path.string();
  if (t_stage.text) {
    text += fileOpen ? " (the file ends while reading " : " (needed for ";
    text += t_stage.text;
    text += ")";
  }
  text += fileOpen ? ". The export is truncated or from an incompatible version; export the scene again."
                   : ". Check that the file exists, or export the scene again.";
  return text;
}

void throwSceneFileError(const SceneFileStream& stream) { throw std::runtime_error(sceneFileErrorText(stream.isOpen())); }

std::runtime_error stagedRuntimeError(const std::string& text) {
  if (t_stage.path.empty()) return std::runtime_error(text);
  return std::runtime_error(text + " (" + t_stage.path.filename().string() + ")");
}
