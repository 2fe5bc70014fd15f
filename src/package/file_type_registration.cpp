/*
 * Registers and removes this program's package types through three files: a desktop entry, a MIME
 * package and the user's list of default and added applications. Registration edits the list
 * first, because the list decides whether the second type is claimed, and that answer shapes the
 * MIME package written next; the desktop entry follows. The start-up check reads only the Exec
 * value of the desktop entry and registers when it names no existing program. A failing step
 * lowers the result to false while the remaining steps still run, and both directions end by
 * announcing the change.
 */
#include "package/file_type_registration.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <optional>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/shell.h"

namespace k3pkg {
namespace fs = std::filesystem;
namespace shell = platform::shell;

namespace {
namespace file_type_registration_local {

constexpr const char* kEntryGroup = "Desktop Entry";
constexpr const char* kDefaultGroup = "Default Applications";
constexpr const char* kAddedGroup = "Added Associations";
constexpr const char* kTypeDescription = "Halvane project package";
constexpr const char* kApplicationName = "Halvane Player";

// Without an applications folder the result is an empty path rather than a bare file name in the
// working folder; writeQuietly counts that as a failure, removeQuietly as nothing to remove.
fs::path desktopEntryPath() {
  const fs::path folder = shell::applicationsFolder();
  return folder.empty() ? fs::path() : folder / kDesktopId;
}

fs::path mimePackagePath() {
  const fs::path folder = shell::mimeFolder();
  return folder.empty() ? fs::path() : folder / "packages" / (std::string(kProgramId) + ".xml");
}

// NoDisplay keeps the entry out of application menus while it still serves as a handler for the
// two MIME types.
std::string desktopEntryText() {
  return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=" + kApplicationName + "\n" +
         "Comment=" + kTypeDescription + "\n" + "Exec=" + openCommand() + "\n" + "MimeType=" + kHalvaneContentType +
         ";" + kK3pkgContentType + ";\n" + "NoDisplay=true\n" + "Terminal=false\n";
}

std::string mimeTypeXml(const char* type, const char* glob) {
  return std::string("  <mime-type type=\"") + type + "\">\n    <comment>" + kTypeDescription +
         "</comment>\n    <glob pattern=\"" + glob + "\"/>\n  </mime-type>\n";
}

// The text is built whole each time, so a later registration made while another program holds the
// second type drops that type from the file again.
std::string mimePackageText(bool withK3pkg) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  text += mimeTypeXml(kHalvaneContentType, "*.halvane");
  if (withK3pkg) text += mimeTypeXml(kK3pkgContentType, "*.k3pkg");
  text += "</mime-info>\n";
  return text;
}

// The list with our id first (once).
std::string withOursFirst(const std::optional<std::string>& value) {
  // Our id goes in front and is skipped in the loop, so "a.desktop;ours;b.desktop;" becomes
  // "ours;a.desktop;b.desktop;" and a second run changes nothing more.
  std::string result = std::string(kDesktopId) + ";";
  for (const std::string& item : shell::splitList(value.value_or(""))) {
    if (item != kDesktopId) result += item + ";";
  }
  return result;
}

// The list with our id added at its end (once).
std::string withOursAdded(const std::optional<std::string>& value) {
  std::string result;
  for (const std::string& item : shell::splitList(value.value_or(""))) {
    // Already listed: the stored text goes back as it was, which keeps the place the user or the
    // desktop gave our id.
    if (item == kDesktopId) return value.value_or("");
    result += item + ";";
  }
  return result + kDesktopId + ";";
}

// Takes our id out of one list and keeps the other ids in their order. When our id is not there,
// neither set nor remove is called on the file.
void removeOurs(shell::KeyFile& file, const char* group, const char* type) {
  const std::optional<std::string> value = file.value(group, type);
  if (!value) return;
  std::string rest;
  bool found = false;
  for (const std::string& item : shell::splitList(*value)) {
    if (item == kDesktopId) {
      found = true;
    } else {
      rest += item + ";";
    }
  }
  if (!found) return;
  // A list that held only our id loses its key instead of keeping an empty value.
  if (rest.empty()) {
    file.remove(group, type);
  } else {
    file.set(group, type, rest);
  }
}

bool writeQuietly(const fs::path& file, const std::string& text) {
  if (file.empty()) return false;
  try {
    // The folder may not exist yet on a fresh account. Its creation reports failure by a code and
    // the write by an exception; both end as false.
    if (platform::createDirectories(file.parent_path()) != 0) return false;
    platform::writeFileAtomically(file, text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool removeQuietly(const fs::path& file) {
  if (file.empty()) return true;
  std::error_code ec;
  fs::remove(file, ec);
  // A missing file, or a plain file standing where a parent folder would be, means that the entry
  // cannot exist, so both count as success.
  return !ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool pathExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace file_type_registration_local
}  // namespace

// checkFileType compares the stored Exec value with this exact text, so an entry written before
// the program moved no longer matches.
std::string openCommand() { return shell::execQuotedArgument(platform::executablePath().string()) + " %f"; }

bool registerFileType() {
  bool ok = true;
  const fs::path listPath = shell::mimeAppsListPath();
  bool k3pkgOurs = false;
  try {
    shell::KeyFile list = shell::KeyFile::load(listPath);
    list.set(file_type_registration_local::kDefaultGroup, kHalvaneContentType, file_type_registration_local::withOursFirst(list.value(file_type_registration_local::kDefaultGroup, kHalvaneContentType)));
    list.set(file_type_registration_local::kAddedGroup, kHalvaneContentType, file_type_registration_local::withOursAdded(list.value(file_type_registration_local::kAddedGroup, kHalvaneContentType)));
    // ".k3pkg" is taken only when no other program is its default.
    const std::vector<std::string> current = shell::splitList(list.value(file_type_registration_local::kDefaultGroup, kK3pkgContentType).value_or(""));
    // An empty list counts as free. With "other.desktop;ours;" the first id is another program's,
    // so the default stays as it is.
    k3pkgOurs = current.empty() || current.front() == kDesktopId;
    if (k3pkgOurs) list.set(file_type_registration_local::kDefaultGroup, kK3pkgContentType, file_type_registration_local::withOursFirst(list.value(file_type_registration_local::kDefaultGroup, kK3pkgContentType)));
    // Done whoever holds the default, so that this program stays on offer as a choice for the
    // type.
    list.set(file_type_registration_local::kAddedGroup, kK3pkgContentType, file_type_registration_local::withOursAdded(list.value(file_type_registration_local::kAddedGroup, kK3pkgContentType)));
    // With nowhere to save the list the result is a failure, but the two files below are still
    // written.
    if (listPath.empty()) {
      ok = false;
    } else {
      list.save(listPath);
    }
  } catch (const std::exception&) {
    // If the load itself threw, k3pkgOurs is still false here and the MIME package leaves out the
    // second type.
    ok = false;
  }
  // The call stands to the left of && so that it runs even when ok is already false; swapping the
  // sides would skip the write after an earlier failure.
  ok = file_type_registration_local::writeQuietly(file_type_registration_local::mimePackagePath(), file_type_registration_local::mimePackageText(k3pkgOurs)) && ok;
  ok = file_type_registration_local::writeQuietly(file_type_registration_local::desktopEntryPath(), file_type_registration_local::desktopEntryText()) && ok;
  shell::notifyAssociationsChanged();
  return ok;
}

std::string checkFileType() {
  const std::string command =
      shell::readKeyFileValue(file_type_registration_local::desktopEntryPath(), file_type_registration_local::kEntryGroup, "Exec").value_or(std::string());
  if (command == openCommand()) return "registered";
  // An entry for another program that still exists is respected. If that program is gone, or no
  // program can be read from the value, control falls through and this program registers itself.
  if (const std::optional<std::string> program = shell::execQuotedProgram(command);
      program && !program->empty() && file_type_registration_local::pathExists(*program))
    return "kept-other";
  return registerFileType() ? "registered-now" : "failed";
}

bool unregisterFileType() {
  bool ok = true;
  const fs::path listPath = shell::mimeAppsListPath();
  // A missing list holds nothing of ours, so it is neither loaded nor counted as a failure.
  if (!listPath.empty() && file_type_registration_local::pathExists(listPath)) {
    try {
      shell::KeyFile list = shell::KeyFile::load(listPath);
      for (const char* type : {kHalvaneContentType, kK3pkgContentType}) {
        file_type_registration_local::removeOurs(list, file_type_registration_local::kDefaultGroup, type);
        file_type_registration_local::removeOurs(list, file_type_registration_local::kAddedGroup, type);
      }
      // A list that never named us is not rewritten.
      if (list.changed()) list.save(listPath);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  ok = file_type_registration_local::removeQuietly(file_type_registration_local::mimePackagePath()) && ok;
  ok = file_type_registration_local::removeQuietly(file_type_registration_local::desktopEntryPath()) && ok;
  shell::notifyAssociationsChanged();
  return ok;
}

// Partial success counts as failure: one file that could not be written gives "failed" and exit
// code 1, while the files that were written stay in place.
ModeResult runRegisterFileTypeMode() {
  const bool ok = registerFileType();
  return {ok ? 0 : 1, {std::string("REGISTER .halvane ") + (ok ? "ok" : "failed")}};
}

ModeResult runUnregisterFileTypeMode() {
  const bool ok = unregisterFileType();
  return {ok ? 0 : 1, {std::string("UNREGISTER .halvane ") + (ok ? "ok" : "failed")}};
}

std::optional<std::string> startupFileTypeCheck(bool skip, std::ostream& out) {
  if (skip) return std::nullopt;
  std::string state = checkFileType();
  out << "PLAYER FILE TYPE .halvane " << state << std::endl;
  return state;
}

int finishMode(const ModeResult& result, std::ostream& out) {
  for (const std::string& line : result.lines) out << line << std::endl;
  return result.exitCode;
}

}  // namespace k3pkg
