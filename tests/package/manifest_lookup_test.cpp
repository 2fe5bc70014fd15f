/*
 * Checks how a package is found and how its manifest is read, from a folder, a loose manifest file
 * or an archive. One sample manifest is written in each of these forms and must give the same
 * summary text, both from the functions and from the real program in info mode. Broken inputs must
 * end in a fixed error kind, message and exit code. The last part covers the search for a package
 * inside a folder, including its order of preference, its depth and its limits on the number of
 * entries looked at.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "package/manifest.h"
#include "package/manifest_lookup.h"
#include "package_test_util.h"
#include "support/external_zip.h"
#include "support/manifest_builder.h"
#include "support/program_run.h"
#include "support/zip_writer.h"

namespace manifest_lookup_test {

namespace {

using namespace pkgtest;
using testsupport::ManifestBuilder;

// The summary text below depends on these values: the two files hold 7 and 1000 bytes, which gives
// bytes=1007. The escaped bytes in the title are UTF-8 for an accented e, so the tests also show
// that such text comes through unchanged.
ManifestBuilder sample() {
  ManifestBuilder b;
  b.title("Villa \xc3\xa9t\xc3\xa9").camera(0, "Front").mood("Day").file("scene/project.ostudio", "project");
  b.file("scene/a.bin", std::string(1000, 'a'));
  b.setRaw("requirements", "{\"minVramMb\":2048,\"recommendedVramMb\":4096}");
  b.setRaw("scene", "{\"triangles\":123456,\"instances\":78}");
  b.defaultResolution(2560, 1440);
  return b;
}

// The sample sets no quality, so "balanced" is the manifest's default value. A change to the
// sample or to the order of the summary lines has to be repeated here.
const char* kSampleSummary =
    "title=Villa \xc3\xa9t\xc3\xa9\nformatVersion=1\nfiles=2\nbytes=1007\ncameras=1\nmoods=1\nminVramMb=2048\n"
    "recommendedVramMb=4096\ndefaultQuality=balanced\ndefaultResolution=2560x1440\ntriangles=123456\ninstances=78\n";

TEST(ReadManifest, AllThreeForms) {
  const fs::path dir = scratchFolder("read-forms");
  const ManifestBuilder b = sample();
  b.writeFolder(dir / "folder");
  b.writeArchive(dir / "p.halvane");
  b.writeArchive(dir / "p64.k3pkg", true);
  // This archive has neither a package extension nor the scene files. It still gives files=2 and
  // bytes=1007, because the summary is made from the manifest alone and does not count archive
  // entries.
  testsupport::writeZipWithPython(dir / "py.bin", {{"manifest.json", b.json()}}, true);
  for (const fs::path& p : {dir / "folder", dir / "folder" / "manifest.json", dir / "p.halvane", dir / "p64.k3pkg",
                            dir / "py.bin"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(k3pkg::packageSummary(k3pkg::readManifest(p)), kSampleSummary);
  }
}

TEST(ReadManifest, ManifestNameInAnyCase) {
  const fs::path dir = scratchFolder("read-case");
  const ManifestBuilder b = sample();
  writeBytes(dir / "loose" / "Manifest.JSON", b.json());
  // A loose file in any letter case is a manifest file, and the folder holding it is a package folder.
  EXPECT_EQ(k3pkg::readManifest(dir / "loose" / "Manifest.JSON").title, "Villa \xc3\xa9t\xc3\xa9");
  EXPECT_TRUE(k3pkg::hasManifest(dir / "loose"));
  // The path comes back with the spelling found on disk, not with the standard one.
  EXPECT_EQ(*k3pkg::manifestFileIn(dir / "loose"), dir / "loose" / "Manifest.JSON");
  EXPECT_EQ(k3pkg::readManifest(dir / "loose").title, "Villa \xc3\xa9t\xc3\xa9");
  // The exact name wins over other spellings.
  writeBytes(dir / "loose" / "manifest.json", "{}");
  // Both spellings exist side by side here, which needs a file system that tells letter case
  // apart. The new file holds only "{}" because just the choice of file is checked, not its
  // content.
  EXPECT_EQ(*k3pkg::manifestFileIn(dir / "loose"), dir / "loose" / "manifest.json");
  // A folder named manifest.json is no manifest.
  fs::create_directories(dir / "dirs" / "manifest.json");
  EXPECT_FALSE(k3pkg::hasManifest(dir / "dirs"));
  // Inside an archive the name must match exactly.
  testsupport::ZipWriter().add("Manifest.json", b.json()).writeTo(dir / "case.halvane");
  expectPackageError([&] { k3pkg::readManifest(dir / "case.halvane"); }, k3pkg::kNotAPackage,
                     "Not a Halvane package (no manifest.json inside)");
}

// The kind depends on how far reading gets: a path that cannot be opened is kNotFound, a read that
// breaks off is kIo, and content that cannot be used is kBadManifest.
TEST(ReadManifest, Failures) {
  const fs::path dir = scratchFolder("read-fail");
  fs::create_directories(dir / "empty");
  writeBytes(dir / "plain", "x");
  expectPackageError([&] { k3pkg::readManifest(dir / "empty"); }, k3pkg::kNotAPackage,
                     "The folder has no manifest.json: " + (dir / "empty").string());
  expectPackageError([&] { k3pkg::readManifest(dir / "gone.halvane"); }, k3pkg::kNotFound,
                     "Package not found: " + (dir / "gone.halvane").string());
  // A path ending in manifest.json is treated as a manifest file even if nothing is there, so the
  // message is "Cannot read" and not "Package not found".
  expectPackageError([&] { k3pkg::readManifest(dir / "gone" / "manifest.json"); }, k3pkg::kNotFound,
                     "Cannot read " + (dir / "gone" / "manifest.json").string());
  // Here the parent is a regular file and not a folder, which must give the same error as a
  // missing folder.
  expectPackageError([&] { k3pkg::readManifest(dir / "plain" / "manifest.json"); }, k3pkg::kNotFound,
                     "Cannot read " + (dir / "plain" / "manifest.json").string());
  // An empty file exists and can be read, so it counts as bad JSON and not as missing.
  writeBytes(dir / "e" / "manifest.json", "");
  expectPackageError([&] { k3pkg::readManifest(dir / "e"); }, k3pkg::kBadManifest, "manifest.json is not valid JSON");
  writeBytes(dir / "f" / "manifest.json", "{}");
  // Each fault is armed directly before its call, and readManifestFile is called without the
  // search for the form of the package, so the fault meets the manifest file itself.
  platform::failNext(platform::FileOp::read, EIO);
  expectPackageError([&] { k3pkg::readManifestFile(dir / "f" / "manifest.json"); }, k3pkg::kIo,
                     "Cannot read " + (dir / "f" / "manifest.json").string());
  platform::failNext(platform::FileOp::open, EACCES);
  expectPackageError([&] { k3pkg::readManifestFile(dir / "f" / "manifest.json"); }, k3pkg::kNotFound,
                     "Cannot read " + (dir / "f" / "manifest.json").string());
}

TEST(ReadManifest, SizeLimit) {
  const fs::path dir = scratchFolder("read-size");
  // Exactly 64 MiB is read: a valid manifest padded with blanks.
  std::string text = sample().json();
  // JSON allows blanks after the last brace, so the padding changes the size and not the meaning.
  text.resize(k3pkg::kMaxManifestBytes, ' ');
  writeBytes(dir / "manifest.json", text);
  EXPECT_EQ(k3pkg::readManifest(dir).title, "Villa \xc3\xa9t\xc3\xa9");
  // One more blank makes 67108865 bytes. The text is still valid JSON, so only the size can be the
  // reason for the error.
  text.push_back(' ');
  writeBytes(dir / "manifest.json", text);
  expectPackageError([&] { k3pkg::readManifest(dir); }, k3pkg::kBadManifest, "manifest.json is too large");
}

// An empty manifest still prints all its lines, with format version 1, balanced quality and
// 1920x1080 as defaults. Printing to a stream must give the same bytes as the returned string.
TEST(PackageSummary, DefaultManifestLines) {
  const std::string s = k3pkg::packageSummary(k3pkg::Manifest{});
  EXPECT_EQ(s, "title=\nformatVersion=1\nfiles=0\nbytes=0\ncameras=0\nmoods=0\nminVramMb=0\nrecommendedVramMb=0\n"
               "defaultQuality=balanced\ndefaultResolution=1920x1080\ntriangles=0\ninstances=0\n");
  std::ostringstream out;
  k3pkg::printPackageSummary(k3pkg::Manifest{}, out);
  EXPECT_EQ(out.str(), s);
}

TEST(InfoMode, ExitCodesAndStreams) {
  const fs::path dir = scratchFolder("info");
  sample().writeArchive(dir / "ok.halvane");
  fs::create_directories(dir / "nomanifest");
  // Only the version differs from the sample, so the refusal cannot come from other content.
  ManifestBuilder newer = sample();
  newer.setRaw("formatVersion", "2");
  newer.writeFolder(dir / "newer");
  struct Case {
    fs::path path;
    int code;
    std::string out;
    std::string err;
  };
  // Success writes only to the first stream and failure only to the second, so a script can read
  // the summary without filtering. The failures here share exit code 5, and the kind in brackets
  // tells them apart.
  const Case cases[] = {
      {dir / "ok.halvane", 0, kSampleSummary, ""},
      {dir / "nomanifest", 5, "", "PACKAGE ERROR (not-a-package): The folder has no manifest.json: " +
                                      (dir / "nomanifest").string() + "\n"},
      {dir / "newer" / "manifest.json", 5, "",
       "PACKAGE ERROR (unsupported-version): This package uses format version 2; this Player reads version 1. "
       "Update Halvane Player.\n"},
      {dir / "missing.k3pkg", 5, "", "PACKAGE ERROR (not-found): Package not found: " +
                                         (dir / "missing.k3pkg").string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // New streams for each case keep the text of one case out of the comparison of the next.
    std::ostringstream out, err;
    EXPECT_EQ(k3pkg::runInfoMode(c.path, out, err), c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  // Any other file is taken as an archive.
  std::ostringstream out, err;
  writeBytes(dir / "plainfile", "x");
  EXPECT_EQ(k3pkg::runInfoMode(dir / "plainfile", out, err), 5);
  EXPECT_EQ(err.str(), "PACKAGE ERROR (not-a-package): Not a Halvane package (file too small)\n");
}

// The program itself, end to end, on every package form.
TEST(InfoMode, ProgramEndToEnd) {
  // The same package forms as above, now through the command line, so that option handling, output
  // streams and the exit code of the process are covered too.
  const fs::path dir = scratchFolder("info-program");
  const ManifestBuilder b = sample();
  b.writeArchive(dir / "p.halvane");
  b.writeArchive(dir / "p64.k3pkg", true);
  b.writeFolder(dir / "folder");
  fs::create_directories(dir / "nomanifest");
  struct Case {
    fs::path path;
    int code;
    std::string out;
    std::string errStart;
  };
  const Case cases[] = {
      {dir / "p.halvane", 0, kSampleSummary, ""},
      {dir / "p64.k3pkg", 0, kSampleSummary, ""},
      {dir / "folder", 0, kSampleSummary, ""},
      {dir / "folder" / "manifest.json", 0, kSampleSummary, ""},
      {dir / "nomanifest", 5, "", "PACKAGE ERROR (not-a-package): The folder has no manifest.json: "},
      {dir / "missing.halvane", 5, "", "PACKAGE ERROR (not-found): Package not found: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const testsupport::ProgramResult r =
        testsupport::runPlayer({"--hidden", "--resolution", "320x180", "--info", c.path.string()});
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Only the start of the error text is compared, because a path follows it. For the successful
    // cases the expected start is empty and the comparison always holds.
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart);
  }
}

TEST(FindProject, Preferences) {
  const fs::path dir = scratchFolder("find");
  const ManifestBuilder b = sample();
  // Not a folder, or a package folder itself: nothing to search.
  writeBytes(dir / "file.halvane", "x");
  // An empty path is the answer for "nothing found"; the search does not throw for a plain file.
  EXPECT_EQ(k3pkg::findProjectInFolder(dir / "file.halvane"), fs::path());
  b.writeFolder(dir / "pkg");
  EXPECT_EQ(k3pkg::findProjectInFolder(dir / "pkg"), fs::path());

  // A package folder inside wins over package files inside.
  const fs::path top = dir / "top";
  writeBytes(top / "one.halvane", "1");
  // The upper-case extension is deliberate: this file must count as a package as well.
  writeBytes(top / "three.K3PKG", "3");
  b.writeFolder(top / "two");
  EXPECT_EQ(k3pkg::findProjectInFolder(top), top / "two");
  // Without it, the first package file in listing order.
  fs::remove_all(top / "two");
  fs::path firstListed;
  // The standard leaves the order of a directory listing open, so the test asks for it instead of
  // assuming one. Only the two package files are left at this point, so whichever comes first is
  // the right answer.
  for (const auto& e : fs::directory_iterator(top)) {
    if (firstListed.empty()) firstListed = e.path();
  }
  EXPECT_EQ(k3pkg::findProjectInFolder(top), firstListed);

  // One level deeper: a package folder or file inside a sub-folder.
  const fs::path deep = dir / "deep";
  writeBytes(deep / "notes.txt", "n");
  b.writeFolder(deep / "sub" / "inner");
  EXPECT_EQ(k3pkg::findProjectInFolder(deep), deep / "sub" / "inner");
  // Two levels is as deep as the search goes.
  const fs::path deeper = dir / "deeper";
  // The package folder lies on the third level here, one deeper than "sub/inner" in the case
  // before, and is no longer found.
  b.writeFolder(deeper / "a" / "b" / "c");
  EXPECT_EQ(k3pkg::findProjectInFolder(deeper), fs::path());
  // Nothing at all.
  fs::create_directories(dir / "none" / "x");
  EXPECT_EQ(k3pkg::findProjectInFolder(dir / "none"), fs::path());
}

// Adds package files to a folder of fillers until the listing puts one at position `limit` or later;
// checks on the way that the search finds each earlier one. Returns the late one.
fs::path addPackageListedLate(const fs::path& searched, const fs::path& folder, std::size_t limit) {
  // The position of a new name in the listing depends on the file system and cannot be chosen, so
  // further names are tried until one lands late enough.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const fs::path candidate = folder / ("p" + std::to_string(attempt) + ".halvane");
    writeBytes(candidate, "p");
    // Positions count from 0, so with a limit of 500 the first late position is that of the 501st
    // entry.
    std::size_t position = 0, index = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path() == candidate) position = index;
      ++index;
    }
    if (position >= limit) return candidate;
    EXPECT_EQ(k3pkg::findProjectInFolder(searched), candidate);
    // The early package has to go before the next attempt, or the search would find it instead of
    // the new candidate.
    fs::remove(candidate);
  }
  // An empty path means that no name was listed late enough in 200 attempts. The callers stop on
  // it, since their final check would have nothing to show.
  return {};
}

TEST(FindProject, LooksAtFirst500Entries) {
  const fs::path dir = scratchFolder("find-500");
  // With the candidate the folder has 600 entries, of which positions 500 to 599 are out of reach.
  // If names are spread evenly, about one attempt in six lands there.
  for (int i = 0; i < 599; ++i) writeBytes(dir / ("f" + std::to_string(i) + ".txt"), "");
  const fs::path late = addPackageListedLate(dir, dir, 500);
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(k3pkg::findProjectInFolder(dir), fs::path());
}

// The outer folder holds only "sub", so its own limit plays no part. The 250 entries inside are
// fewer than 500, which shows that a sub-folder has a lower limit of its own.
TEST(FindProject, LooksAtFirst200EntriesOfASubFolder) {
  const fs::path dir = scratchFolder("find-200");
  const fs::path sub = dir / "sub";
  for (int i = 0; i < 249; ++i) writeBytes(sub / ("f" + std::to_string(i) + ".txt"), "");
  const fs::path late = addPackageListedLate(dir, sub, 200);
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(k3pkg::findProjectInFolder(dir), fs::path());
}

}  // namespace

}  // namespace manifest_lookup_test
