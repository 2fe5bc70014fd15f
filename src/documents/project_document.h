#pragma once

// The studio's project document: one JSON object (format "MerrowStudio", version 1 or 2, at most
// 32 MiB) read once per scene load into ProjectSettings. Every section is validated; the first
// invalid value ends the read with std::runtime_error (the section's message), platform::JsonError
// (text that is not JSON, a required key missing, a value of the wrong type) or a filesystem error.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "documents/project_settings.h"
#include "platform/json.h"

inline constexpr std::size_t kMaxProjectFileBytes = 33554432;

// Checks the file's status and size before it is opened, then reads and parses it. Call with the
// project file's folder as the current directory (relative paths inside resolve against it).
ProjectSettings readProjectFile(const std::filesystem::path& path);
ProjectSettings parseStudioProject(std::string_view bytes, const std::filesystem::path& projectPath);

// The number under the key or the default; refused with "Invalid motion blur setting" when it is not
// finite or outside the closed range.
double readMotionBlurNumber(const platform::Json& object, std::string_view key, double fallback, double minimum,
                            double maximum);
