/*
 * Runs readProjectFile and turns its exceptions into SceneDataErrors that carry the label.
 */
#include "documents/project_stage.h"

#include <new>

#include "documents/project_document.h"
#include "platform/json.h"

ProjectSettings loadProjectStage(std::string_view label, const std::filesystem::path& projectFile) {
  std::string prefix = std::string(label) + ": ";
  try {
    return readProjectFile(projectFile);
  } catch (const SceneDataError&) {
    // Comes first because SceneDataError is also a std::exception, and the last handler would put
    // the label before its message.
    throw;
  } catch (const platform::JsonError& e) {
    throw SceneDataError(prefix + e.message());
  } catch (const std::bad_alloc&) {
    throw SceneDataError(std::string(label) + ": not enough memory");
  } catch (const std::exception& e) {
    throw SceneDataError(prefix + e.what());
  }
}
