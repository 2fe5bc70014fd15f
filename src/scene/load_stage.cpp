/*
 * Keeps one stage value per thread and builds the scene readers' error texts from it. A LoadStage
 * puts its own value in place and restores the saved one when it ends, so nested stages must end
 * in reverse order. The error functions read the value at the moment of the call, so the stage has
 * to be active still when an error is made.
 */
#include "scene/load_stage.h"

#include "scene/scene_file_stream.h"

namespace {
namespace load_stage_local {
// A new thread starts with an empty path and a null text, so a worker quotes its parent's file
// only after restoreLoadStage.
thread_local LoadStageValue t_stage;
}  // namespace load_stage_local
}

const LoadStageValue& currentLoadStage() { return load_stage_local::t_stage; }

void restoreLoadStage(const LoadStageValue& saved) { load_stage_local::t_stage = saved; }

LoadStage::LoadStage(const std::filesystem::path& path, const char* text) : saved_(load_stage_local::t_stage) {
  load_stage_local::t_stage.path = path;
  load_stage_local::t_stage.text = text;
}

LoadStage::~LoadStage() { end(); }

void LoadStage::end() {
  // The destructor calls this again after an explicit end; a second restore would overwrite a
  // stage begun in between.
  if (!active_) return;
  active_ = false;
  restoreLoadStage(saved_);
}

std::string sceneFileErrorText(bool fileOpen) {
  std::string text = fileOpen ? "Incomplete scene file" : "Cannot open scene file";
  if (!load_stage_local::t_stage.path.empty()) text += ": " + load_stage_local::t_stage.path.string();
  if (load_stage_local::t_stage.text) {
    text += fileOpen ? " (the file ends while reading " : " (needed for ";
    text += load_stage_local::t_stage.text;
    text += ")";
  }
  text += fileOpen ? ". The export is truncated or from an incompatible version; export the scene again."
                   : ". Check that the file exists, or export the scene again.";
  return text;
}

void throwSceneFileError(const SceneFileStream& stream) { throw std::runtime_error(sceneFileErrorText(stream.isOpen())); }

std::runtime_error stagedRuntimeError(const std::string& text) {
  if (load_stage_local::t_stage.path.empty()) return std::runtime_error(text);
  return std::runtime_error(text + " (" + load_stage_local::t_stage.path.filename().string() + ")");
}
