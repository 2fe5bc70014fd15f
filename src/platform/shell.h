#pragma once

// The desktop shell's file associations for the current user, in their XDG form: desktop entries
// in $XDG_DATA_HOME/applications, shared-mime-info packages in $XDG_DATA_HOME/mime/packages, the
// default and added applications in $XDG_CONFIG_HOME/mimeapps.list, and the two database tools
// that make a change visible.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

std::filesystem::path applicationsFolder();   // $XDG_DATA_HOME/applications
std::filesystem::path mimeFolder();           // $XDG_DATA_HOME/mime
std::filesystem::path mimeAppsListPath();     // $XDG_CONFIG_HOME/mimeapps.list

// --- Desktop Entry values -------------------------------------------------------------------

// One argument of an Exec value: quoted, with the quoting escapes, the string escapes and "%%" for
// a literal percent sign, so that no text can add arguments or field codes.
std::string execQuotedArgument(std::string_view argument);

// The first argument of an Exec value when it is a quoted argument (all escapes undone); nothing
// when the value does not begin with a complete quoted argument.
std::optional<std::string> execQuotedProgram(std::string_view execValue);

// --- Key files (desktop entries, mimeapps.list) ---------------------------------------------

// The raw value of key in [group]; nothing when the file, group or key is missing.
std::optional<std::string> readKeyFileValue(const std::filesystem::path& file, std::string_view group,
                                            std::string_view key);

// A ";"-separated list value ("a.desktop;b.desktop;") split into its non-empty items.
std::vector<std::string> splitList(std::string_view value);

class KeyFile {
 public:
  // Loads the file; a missing file gives an empty key file. Throws when it exists but cannot be read.
  static KeyFile load(const std::filesystem::path& file);

  std::optional<std::string> value(std::string_view group, std::string_view key) const;
  // Sets the value, adding the group and key when missing; other lines stay as they are.
  void set(std::string_view group, std::string_view key, std::string_view value);
  void remove(std::string_view group, std::string_view key);
  // Writes the file through a temporary file; throws on failure.
  void save(const std::filesystem::path& file) const;
  bool changed() const { return changed_; }

 private:
  std::vector<std::string> lines_;
  bool changed_ = false;
};

// Runs update-mime-database and update-desktop-database on the user's folders, each when it is
// installed (argument vectors, no shell, output discarded); waits for both. Failures are ignored.
void notifyAssociationsChanged();

// --- Opening things on the desktop ------------------------------------------------------------

// A local path as a file URI: every byte but the unreserved characters and "/" percent-encoded.
std::string fileUri(const std::filesystem::path& path);

// Opens a folder, a file or an address with the desktop's default application: xdg-open started
// with an argument vector (not waited for). False when xdg-open is missing or cannot be started.
bool openWithDesktop(const std::string& target);

// Shows a file selected in the desktop's file manager: org.freedesktop.FileManager1.ShowItems on
// the session bus, else its folder opened with openWithDesktop. False when neither could be done.
bool showInFileManager(const std::filesystem::path& file);

}  // namespace platform::shell
