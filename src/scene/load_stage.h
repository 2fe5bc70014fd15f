#pragma once

// The load stage of the current thread: the path of the scene file being read and a text that says
// what it holds. Errors of the scene readers quote both, so that a message names the file and the
// data that could not be read. Stages nest: a LoadStage object saves the value it replaces and puts
// it back when it ends.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace stage_text {
inline constexpr const char* kGeometry = "the scene geometry (OLR1 meshes and instances)";
inline constexpr const char* kMaterials = "the material faces / texture layers";
inline constexpr const char* kOptics = "the material optics";
inline constexpr const char* kEmission = "the material emission";
inline constexpr const char* kShadows = "the material shadows";
inline constexpr const char* kReflection = "the material reflection";
inline constexpr const char* kReflectionBitmaps = "the reflection bitmaps";
inline constexpr const char* kReflectionMaps = "the reflection maps";
inline constexpr const char* kBsdf = "the BSDF records";
inline constexpr const char* kComposite = "the composite materials";
inline constexpr const char* kSurfaceMaps = "the surface maps";
inline constexpr const char* kTextureGraph = "the texture graph";
inline constexpr const char* kLights = "the lights";
inline constexpr const char* kNormals = "the shading normals";
inline constexpr const char* kEnvironment = "the environment map";
inline constexpr const char* kEnvironmentAlias = "the environment importance table";
}  // namespace stage_text

struct LoadStageValue {
  std::filesystem::path path;
  const char* text = nullptr;
};

// The current thread's value.
const LoadStageValue& currentLoadStage();
// Puts a saved value back.
void restoreLoadStage(const LoadStageValue& saved);

class LoadStage {
 public:
  LoadStage(const std::filesystem::path& path, const char* text);
  ~LoadStage();
  LoadStage(const LoadStage&) = delete;
  LoadStage& operator=(const LoadStage&) = delete;
  // Ends the stage before the object goes (once).
  void end();

 private:
  LoadStageValue saved_;
  bool active_ = true;
};

class SceneFileStream;

// The error for a failed open or a short read of a scene file: "Cannot open scene file" or
// "Incomplete scene file" with the stage's path and text.
[[noreturn]] void throwSceneFileError(const SceneFileStream& stream);
// The same texts, by whether the file was open.
std::string sceneFileErrorText(bool fileOpen);

// A validation error: the text followed by the stage file's name in parentheses.
std::runtime_error stagedRuntimeError(const std::string& text);
