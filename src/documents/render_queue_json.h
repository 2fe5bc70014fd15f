#pragma once

// Reader of the project's `renderQueue` array. Raises a std::runtime_error with a full-sentence
// message at the first invalid job (the readers and parsers it calls raise their own); nothing of a
// partly read queue is returned.

#include <filesystem>
#include <vector>

#include "documents/render_queue.h"
#include "platform/json.h"

// At most 256 jobs; no two may write the same file (ASCII letters compared without case). Relative
// output and sequence paths are resolved against the folder of projectFile.
std::vector<RenderQueueEntry> readRenderQueue(const platform::Json& array, const std::filesystem::path& projectFile);

// `hiddenObjects`, `materials`, `lights` and `transforms` of a job object, each when present.
void readJobOverrides(const platform::Json& object, RenderJob& job);
