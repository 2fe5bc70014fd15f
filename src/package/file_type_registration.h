#pragma once

// Registration of the package file types (".halvane", and ".k3pkg" when no other program holds it)
// for the current user: the desktop entry that opens a package with this program, the MIME types of
// the two extensions, and the user's default and added applications for them.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace k3pkg {

inline constexpr const char* kProgramId = "OrlentoPlayer.Package";
inline constexpr const char* kDesktopId = "OrlentoPlayer.Package.desktop";
inline constexpr const char* kHalvaneContentType = "application/x-halvane-package";
inline constexpr const char* kK3pkgContentType = "application/x-orlento-package";

// The Exec value of this program's desktop entry: the quoted program path and the file placeholder.
std::string openCommand();

// "registered", "kept-other", "registered-now" or "failed".
std::string checkFileType();

// True when every entry was written.
bool registerFileType();

// Removes this program's own entries only; true when every removal succeeded (a missing entry
// counts as removed).
bool unregisterFileType();

// The command-line modes: the lines to print on the standard output and the exit code.
struct ModeResult {
  int exitCode = 0;
  std::vector<std::string> lines;
};
ModeResult runRegisterFileTypeMode();
ModeResult runUnregisterFileTypeMode();
// The start-up check of an interactive run: unless skipped (--no-register, or an automated run),
// runs checkFileType, writes "PLAYER FILE TYPE .halvane <state>" and returns the state, which the
// caller also records as the event "file_type". Nothing when skipped.
std::optional<std::string> startupFileTypeCheck(bool skip, std::ostream& out);

// Writes the mode's lines, each with a line end and a flush, and returns its exit code.
int finishMode(const ModeResult& result, std::ostream& out);

}  // namespace k3pkg
