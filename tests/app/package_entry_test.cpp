/*
 * Reads single members of a package through readPackageEntry, with the package given as a folder,
 * as the manifest file inside one or as an archive. The tests build each form in a fresh folder
 * and compare the bytes returned, then try absent members, paths that lead outside and the size
 * limit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/package_entry.h"
#include "log_files_util.h"
#include "package/package_error.h"
#include "support/zip_writer.h"

namespace package_entry_test {

namespace {

namespace fs = std::filesystem;
using player::readPackageEntry;

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(PackageEntry, FoldersManifestFilesAndArchives) {
  const fs::path root = log_files_test::freshFolder();
  fs::create_directories(root / "folder" / "images");
  log_files_test::writeBytes(root / "folder" / "images" / "cover.png", "cover");
  log_files_test::writeBytes(root / "folder" / "MANIFEST.JSON", "{}");
  // The archive's member has another text than the folder's, so the result shows which of the two
  // was read.
  testsupport::ZipWriter().add("images/cover.png", "zipped cover").writeTo(root / "package.halvane");

  EXPECT_EQ(text(readPackageEntry(root / "folder", "images/cover.png")), "cover");
  // The path of a manifest stands for the folder it lies in, and its name counts in capitals too.
  EXPECT_EQ(text(readPackageEntry(root / "folder" / "MANIFEST.JSON", "images/cover.png")), "cover");
  EXPECT_EQ(text(readPackageEntry(root / "package.halvane", "images/cover.png")), "zipped cover");
  // Empty member paths and missing members give nothing.
  EXPECT_TRUE(readPackageEntry(root / "folder", "").empty());
  EXPECT_TRUE(readPackageEntry(root / "folder", "images/logo.png").empty());
  EXPECT_TRUE(readPackageEntry(root / "package.halvane", "images/logo.png").empty());
  // Member paths that leave the folder name nothing, though the file is there.
  log_files_test::writeBytes(root / "outside.png", "outside");
  EXPECT_TRUE(readPackageEntry(root / "folder", "../outside.png").empty());
  // This path starts in a folder that exists and climbs out only later, so looking at its first
  // part would not be enough.
  EXPECT_TRUE(readPackageEntry(root / "folder", "images/../../outside.png").empty());
  // Joining an absolute path to a folder with std::filesystem drops the folder, so a plain join
  // would name the outer file.
  EXPECT_TRUE(readPackageEntry(root / "folder", (root / "outside.png").string()).empty());
  EXPECT_TRUE(readPackageEntry(root / "folder" / "MANIFEST.JSON", "../outside.png").empty());
  // A missing archive throws.
  EXPECT_THROW(readPackageEntry(root / "missing.halvane", "images/cover.png"), k3pkg::PackageError);
}

TEST(PackageEntry, AFolderMemberIsHeldToTheArchiveLimit) {
  const fs::path root = log_files_test::freshFolder();
  // A sparse file just above the limit: refused before it is read.
  {
    std::FILE* f = std::fopen((root / "huge.png").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(player::kPackageEntryLimit + 1)), 0);
    std::fclose(f);
  }
  EXPECT_ANY_THROW(readPackageEntry(root, "huge.png"));
  ::truncate((root / "huge.png").c_str(), static_cast<off_t>(player::kPackageEntryLimit));
  // The limit itself is still allowed: one byte more was refused above, and now the whole file is
  // read.
  EXPECT_EQ(readPackageEntry(root, "huge.png").size(), player::kPackageEntryLimit);
}

}  // namespace

}  // namespace package_entry_test
