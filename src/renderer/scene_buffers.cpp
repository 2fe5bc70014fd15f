/*
 * Keeps host words and GPU buffers in step through two dirty marks. An edit replaces the working
 * words and sets the mark while the old buffer stays in place; the upload call then swaps in the
 * new buffer and clears the mark. Adopting does both for a fresh build.
 */
#include "renderer/scene_buffers.h"

#include <algorithm>
#include <utility>

void SceneBuffers::adoptMaterialRecords(std::vector<std::uint32_t> words, ComPtr<ID3D12Resource> buffer) {
  // Copied first, because the next line moves words away.
  baselineMaterialRecords_ = words;
  workingMaterialRecords_ = std::move(words);
  materialRecordBuffer_ = std::move(buffer);
  materialWordsDirty_ = false;
}

void SceneBuffers::editMaterialRecords(std::vector<std::uint32_t> words) {
  workingMaterialRecords_ = std::move(words);
  materialWordsDirty_ = true;
}

void SceneBuffers::materialRecordsUploaded(ComPtr<ID3D12Resource> buffer) {
  materialRecordBuffer_ = std::move(buffer);
  materialWordsDirty_ = false;
}

void SceneBuffers::adoptTextureTable(std::vector<std::uint32_t> table, ComPtr<ID3D12Resource> buffer) {
  baseTextureTable_ = table;
  textureTable_ = std::move(table);
  textureTableBuffer_ = std::move(buffer);
  textureTableDirty_ = false;
}

void SceneBuffers::reserveTextureTable(std::size_t words) {
  if (baseTextureTable_.size() < words) baseTextureTable_.resize(words, 0);
}

void SceneBuffers::editTextureTable(std::vector<std::uint32_t> table) {
  // An equal table leaves an earlier mark set, so an upload still pending is not lost.
  if (table == textureTable_) return;
  textureTable_ = std::move(table);
  textureTableDirty_ = true;
}

void SceneBuffers::textureTableUploaded(ComPtr<ID3D12Resource> buffer) {
  textureTableBuffer_ = std::move(buffer);
  textureTableDirty_ = false;
}

void SceneBuffers::adoptPixelBuffers(std::array<ComPtr<ID3D12Resource>, 2> buffers, ComPtr<ID3D12Resource> readback) {
  pixelBuffers_ = std::move(buffers);
  pixelReadback_ = std::move(readback);
}

void SceneBuffers::keepUploadPiece(ComPtr<ID3D12Resource> piece, void* mapped) {
  uploadPiece_ = std::move(piece);
  uploadPieceMapped_ = mapped;
}

void SceneBuffers::releaseUploadPieces() {
  // Unmapping needs the resource, so it comes before Reset; with both pointers cleared, a second
  // call does nothing.
  if (uploadPiece_ && uploadPieceMapped_) uploadPiece_->Unmap(0, nullptr);
  uploadPieceMapped_ = nullptr;
  uploadPiece_.Reset();
  zeroPiece_.Reset();
}
