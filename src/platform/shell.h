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

}  // namespace platform::shell
