// The scene buffers part on its own: the baselines and working copies of the material records and the
// texture table, what marks them for the frame's upload and what clears the mark, and the live reserve.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "renderer/scene_buffers.h"

namespace scene_buffers_test {

using Words = std::vector<std::uint32_t>;

// Adopting sets the baseline and the working copy together, an edit touches the working copy and
// marks it, and a rebase touches the baseline alone. The second argument is null because the test
// looks at the words kept on the host, not at a GPU buffer.
TEST(SceneBuffers, MaterialEditsChangeOnlyTheWorkingCopyUntilTheFrameUploadsThem) {
  SceneBuffers buffers;
  buffers.adoptMaterialRecords({1, 2, 3}, nullptr);
  EXPECT_EQ(buffers.baselineMaterialRecords(), (Words{1, 2, 3}));
  EXPECT_EQ(buffers.workingMaterialRecords(), (Words{1, 2, 3}));
  EXPECT_FALSE(buffers.materialWordsDirty());

  buffers.editMaterialRecords({1, 9, 3});
  EXPECT_EQ(buffers.baselineMaterialRecords(), (Words{1, 2, 3}));
  EXPECT_EQ(buffers.workingMaterialRecords(), (Words{1, 9, 3}));
  EXPECT_TRUE(buffers.materialWordsDirty());

  // A new baseline leaves the working copy and its mark to the next edit.
  buffers.rebaseMaterialRecords({4, 5, 6});
  EXPECT_EQ(buffers.baselineMaterialRecords(), (Words{4, 5, 6}));
  EXPECT_EQ(buffers.workingMaterialRecords(), (Words{1, 9, 3}));
  EXPECT_TRUE(buffers.materialWordsDirty());

  // The upload clears the mark but keeps the edited words: the working copy does not fall back to
  // the baseline {4, 5, 6}.
  buffers.materialRecordsUploaded(nullptr);
  EXPECT_FALSE(buffers.materialWordsDirty());
  EXPECT_EQ(buffers.workingMaterialRecords(), (Words{1, 9, 3}));

  // The build starts both copies again.
  buffers.editMaterialRecords({7});
  buffers.adoptMaterialRecords({8, 8}, nullptr);
  EXPECT_EQ(buffers.workingMaterialRecords(), (Words{8, 8}));
  EXPECT_FALSE(buffers.materialWordsDirty());
}

// An edit is compared with the working copy and marks the table only if a word differs, which
// spares the frame an upload of equal data.
TEST(SceneBuffers, TheTextureTableIsMarkedOnlyWhenItsWorkingCopyChangesOrIsAskedFor) {
  SceneBuffers buffers;
  buffers.adoptTextureTable({64, 0, 0, 0x0202}, nullptr);
  EXPECT_EQ(buffers.baseTextureTable(), buffers.textureTable());
  EXPECT_FALSE(buffers.textureTableDirty());

  buffers.editTextureTable({64, 0, 0, 0x0202});
  EXPECT_FALSE(buffers.textureTableDirty());  // nothing differed

  buffers.editTextureTable({64, 8, 0, 0x0202});
  EXPECT_TRUE(buffers.textureTableDirty());
  EXPECT_EQ(buffers.textureTable(), (Words{64, 8, 0, 0x0202}));
  EXPECT_EQ(buffers.baseTextureTable(), (Words{64, 0, 0, 0x0202}));

  buffers.textureTableUploaded(nullptr);
  EXPECT_FALSE(buffers.textureTableDirty());
  // Marks the table without an edit, so the words stay as they were.
  buffers.requestTextureTableUpload();
  EXPECT_TRUE(buffers.textureTableDirty());
  EXPECT_EQ(buffers.textureTable(), (Words{64, 8, 0, 0x0202}));
}

// The size asked for is the whole table in words, not an addition: four words with a reserve of 8
// become eight, not twelve, and eight words with a reserve of 4 stay eight.
TEST(SceneBuffers, TheLiveReserveGrowsTheBaselineTableWithZerosAndNeverShrinksIt) {
  struct Case {
    Words built;
    std::size_t words;
    Words reserved;
  };
  const Case cases[] = {
      {{}, 4, {0, 0, 0, 0}},
      {{5, 6, 7, 8}, 8, {5, 6, 7, 8, 0, 0, 0, 0}},
      {{5, 6, 7, 8}, 4, {5, 6, 7, 8}},
      {{5, 6, 7, 8, 9, 9, 9, 9}, 4, {5, 6, 7, 8, 9, 9, 9, 9}},
  };
  for (const Case& c : cases) {
    SceneBuffers buffers;
    buffers.adoptTextureTable(c.built, nullptr);
    buffers.reserveTextureTable(c.words);
    EXPECT_EQ(buffers.baseTextureTable(), c.reserved) << c.built.size() << " " << c.words;
    EXPECT_EQ(buffers.textureTable(), c.built) << "the working copy waits for the next edit";
    // Just the baseline grew, and the mark speaks for the working copy, so no upload is due yet.
    EXPECT_FALSE(buffers.textureTableDirty());
  }
}

TEST(SceneBuffers, ReleasingTheUploadPiecesForgetsTheMappedPointer) {
  SceneBuffers buffers;
  // Its address is used as the mapped pointer; the test compares it and does not read through it.
  int storage = 0;
  buffers.keepUploadPiece(nullptr, &storage);
  EXPECT_EQ(buffers.uploadPieceMapped(), &storage);
  buffers.releaseUploadPieces();
  // The pointer has to go together with its buffer, since it would otherwise refer to memory that
  // is no longer mapped.
  EXPECT_EQ(buffers.uploadPieceMapped(), nullptr);
  EXPECT_FALSE(buffers.uploadPiece());
  EXPECT_FALSE(buffers.zeroPiece());
}

}  // namespace scene_buffers_test
