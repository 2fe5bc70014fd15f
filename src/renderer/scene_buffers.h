#pragma once

// The scene's GPU buffers as one part of the renderer: the geometry and per-face buffers the kernels
// read, the material records and the texture table with their host copies, the kernel scratch and
// per-pixel buffers, the reflection-map array and the scene build's reused upload pieces.
//
// Threads: the thread that owns the renderer (the load thread while the scene is built, then the
// thread that draws); no locks.
//
// Guarantees: the material records and the texture table each have a baseline (as built, or as the
// live reserve grew it) and a working copy that live edits change; a working copy that changed is
// marked until the frame has uploaded it, and its buffer is only ever replaced by an upload of the
// working copy or by the build. The upload pieces live from their first use in the build to the end
// of the build's uploads, the mapped pointer with the upload piece.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/d3d12/d3d12.h"

class SceneBuffers {
 public:
  // The buffers of the scene's geometry and per-face data, one of each.
  enum class Geometry : std::uint8_t {
    positions,       // 12 bytes per vertex
    indices,         // 12 bytes per triangle
    faceColours,     // one word per triangle
    faceRecords,     // the material face records, 16 bytes per triangle
    shadingNormals,  // one word per triangle corner
    meshOffsets,     // first vertex and first triangle of every mesh
    instanceMeshes,  // the mesh of every instance
    uv2Index,
    uv2Data,
  };
  static constexpr std::size_t kGeometryBuffers = 9;

  const ComPtr<ID3D12Resource>& geometry(Geometry which) const { return geometry_[index(which)]; }
  const std::array<ComPtr<ID3D12Resource>, kGeometryBuffers>& geometryBuffers() const { return geometry_; }
  // The GPU address of which; 0 while there is no such buffer.
  D3D12_GPU_VIRTUAL_ADDRESS address(Geometry which) const {
    const ComPtr<ID3D12Resource>& buffer = geometry_[index(which)];
    return buffer ? buffer->GetGPUVirtualAddress() : 0;
  }
  // The build, the streamed scene or a rebuilt stream slot puts buffer in the place of which.
  void adoptGeometry(Geometry which, ComPtr<ID3D12Resource> buffer) { geometry_[index(which)] = std::move(buffer); }

  // --- Material records: the records followed by the extra words ---------------------------------
  const std::vector<std::uint32_t>& baselineMaterialRecords() const { return baselineMaterialRecords_; }
  const std::vector<std::uint32_t>& workingMaterialRecords() const { return workingMaterialRecords_; }
  const ComPtr<ID3D12Resource>& materialRecordBuffer() const { return materialRecordBuffer_; }
  bool materialWordsDirty() const { return materialWordsDirty_; }
  // The build's words and their buffer: baseline and working copy both, nothing left to upload.
  void adoptMaterialRecords(std::vector<std::uint32_t> words, ComPtr<ID3D12Resource> buffer);
  // The baseline the next edit starts from becomes words; the working copy and its buffer stay until
  // that edit.
  void rebaseMaterialRecords(std::vector<std::uint32_t> words) { baselineMaterialRecords_ = std::move(words); }
  // A live edit's words become the working copy, marked for the frame's upload.
  void editMaterialRecords(std::vector<std::uint32_t> words);
  // The frame uploaded the working copy into buffer (or had nothing to upload): nothing is marked.
  void materialRecordsUploaded(ComPtr<ID3D12Resource> buffer);

  // --- The texture table: 16-byte records, record 0 with the chunk word ----------------------------
  const std::vector<std::uint32_t>& baseTextureTable() const { return baseTextureTable_; }
  const std::vector<std::uint32_t>& textureTable() const { return textureTable_; }
  const ComPtr<ID3D12Resource>& textureTableBuffer() const { return textureTableBuffer_; }
  bool textureTableDirty() const { return textureTableDirty_; }
  // The build's table and its buffer: baseline and working copy both, nothing left to upload.
  void adoptTextureTable(std::vector<std::uint32_t> table, ComPtr<ID3D12Resource> buffer);
  // The baseline grows with zero words to hold at least words words (the live reserve).
  void reserveTextureTable(std::size_t words);
  // A live edit's table becomes the working copy, marked for the frame's upload when it differs.
  void editTextureTable(std::vector<std::uint32_t> table);
  // Something the table's records point at changed: the working copy goes up with the next frame.
  void requestTextureTableUpload() { textureTableDirty_ = true; }
  // The frame uploaded the working copy into buffer (or had nothing to upload): nothing is marked.
  void textureTableUploaded(ComPtr<ID3D12Resource> buffer);

  // --- Kernel scratch, per-pixel buffers, reflection maps -------------------------------------------
  const ComPtr<ID3D12Resource>& kernelScratch() const { return kernelScratch_; }
  const std::array<ComPtr<ID3D12Resource>, 2>& pixelBuffers() const { return pixelBuffers_; }
  const ComPtr<ID3D12Resource>& pixelReadback() const { return pixelReadback_; }
  const ComPtr<ID3D12Resource>& reflectionMaps() const { return reflectionMaps_; }
  void adoptKernelScratch(ComPtr<ID3D12Resource> buffer) { kernelScratch_ = std::move(buffer); }
  // The two per-pixel buffers (16 bytes per output pixel, the first 32 more) and the 32-byte readback.
  void adoptPixelBuffers(std::array<ComPtr<ID3D12Resource>, 2> buffers, ComPtr<ID3D12Resource> readback);
  void adoptReflectionMaps(ComPtr<ID3D12Resource> array) { reflectionMaps_ = std::move(array); }

  // --- The build's reused upload pieces ------------------------------------------------------------
  const ComPtr<ID3D12Resource>& uploadPiece() const { return uploadPiece_; }
  void* uploadPieceMapped() const { return uploadPieceMapped_; }
  const ComPtr<ID3D12Resource>& zeroPiece() const { return zeroPiece_; }
  // piece stays mapped at mapped until the pieces are released.
  void keepUploadPiece(ComPtr<ID3D12Resource> piece, void* mapped);
  void keepZeroPiece(ComPtr<ID3D12Resource> piece) { zeroPiece_ = std::move(piece); }
  // Unmaps the upload piece and releases both.
  void releaseUploadPieces();

 private:
  static std::size_t index(Geometry which) { return static_cast<std::size_t>(which); }

  std::array<ComPtr<ID3D12Resource>, kGeometryBuffers> geometry_;
  ComPtr<ID3D12Resource> materialRecordBuffer_;
  std::vector<std::uint32_t> baselineMaterialRecords_;
  std::vector<std::uint32_t> workingMaterialRecords_;
  bool materialWordsDirty_ = false;
  ComPtr<ID3D12Resource> textureTableBuffer_;
  std::vector<std::uint32_t> baseTextureTable_;
  std::vector<std::uint32_t> textureTable_;
  bool textureTableDirty_ = false;
  ComPtr<ID3D12Resource> kernelScratch_;  // 65,616 zeroed words, unordered access
  std::array<ComPtr<ID3D12Resource>, 2> pixelBuffers_;
  ComPtr<ID3D12Resource> pixelReadback_;
  ComPtr<ID3D12Resource> reflectionMaps_;
  ComPtr<ID3D12Resource> uploadPiece_;
  void* uploadPieceMapped_ = nullptr;
  ComPtr<ID3D12Resource> zeroPiece_;
};
