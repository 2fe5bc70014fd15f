#pragma once

// Independent ZIP writers for tests: Python's zipfile module (stored entries, optionally forced
// ZIP64) and the zip tool (zip -0), both run with an argument vector and no shell.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Writes archive with Python's zipfile: every entry ZIP_STORED, with ZIP64 records when zip64 is set.
void writeZipWithPython(const std::filesystem::path& archive,
                        const std::vector<std::pair<std::string, std::string>>& entries, bool zip64);

// Packs every file below folder into archive with "zip -0 -r -X" (stored, names relative to folder).
void writeZipWithZipTool(const std::filesystem::path& folder, const std::filesystem::path& archive);

}  // namespace testsupport
