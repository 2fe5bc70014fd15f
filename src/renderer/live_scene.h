#pragma once

// What a shown scene looked like when it was built, for the edits made while it is shown (hidden
// objects, layers hidden or made metal by overrides, moved texture placements): the material words as
// built, the faces of every layer as runs, the instances of every mesh, the masks the instances had,
// and what each edit replaced so that a later edit can undo it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "scene/scene_geometry.h"

// A run of consecutive faces: the first face and the number of faces.
struct FaceRun {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  friend bool operator==(const FaceRun&, const FaceRun&) = default;
};

// The faces of every layer (the low 16 bits of a face word; layer 0 is no layer), one entry per layer.
struct LayerFaceTable {
  std::vector<std::uint32_t> faceWord;          // the face word of the layer's first face; 0 without faces
  std::vector<std::uint8_t> mixed;              // 1 when a later face's word differs in any bit
  std::vector<std::uint8_t> hasFaces;
  std::vector<std::vector<FaceRun>> faceRuns;   // in face order, never two touching runs
};

// One pass over the face records (four words per face, the face word last): faces of layer 0 or of a
// layer not below layerCount are skipped.
LayerFaceTable buildLayerFaceTable(const std::uint32_t* faceRecords, std::size_t words, std::uint32_t layerCount);

// A texture placement applied to a layer's faces, with the coordinates it replaced.
struct UvPlacement {
  float tilingU = 1.0f, tilingV = 1.0f;
  float offsetU = 0.0f, offsetV = 0.0f;
  float rotation = 0.0f;  // degrees
  std::vector<FaceRun> faceRuns;               // the layer's runs when the placement was applied
  std::vector<std::uint32_t> sourceWords;      // words 0..2 of each face of those runs, before
  std::vector<std::uint32_t> placedWords;      // the same words as written
};

struct LiveSceneState {
  std::vector<std::uint32_t> materialBaseline;  // records (28 words each) and extra words, as built
  std::vector<std::uint32_t> layerFaceWord;
  std::vector<std::uint8_t> layerMixed;
  std::vector<std::uint8_t> layerHasFaces;
  std::vector<std::vector<FaceRun>> layerFaceRanges;
  std::vector<std::uint8_t> instanceBaseMask;   // the mask of every instance at capture
  std::vector<MeshRange> liveMeshTable;
  std::vector<std::uint32_t> instanceMesh;
  std::vector<std::uint32_t> meshInstanceStart;  // mesh count + 1 entries
  std::vector<std::uint32_t> meshInstances;      // instances grouped by mesh, ascending within a mesh
  std::vector<std::pair<std::uint32_t, std::uint32_t>> meshFaceStarts;  // (first triangle, mesh), sorted
  std::vector<std::uint8_t> meshHasAnyHit;
  std::map<std::uint32_t, ComPtr<ID3D12Resource>> savedBlas;  // a mesh's built structure while it has a live one
  std::set<std::uint32_t> hiddenLayers;
  std::vector<std::uint8_t> viewerHidden;        // empty until the viewer first hides or shows
  std::map<std::uint32_t, std::uint8_t> metalEdits;
  std::map<std::uint32_t, std::uint8_t> opacityEdits;
  std::map<std::uint32_t, UvPlacement> uvEdits;
};

// The ascending meshes whose triangles meet any of the runs.
std::vector<std::uint32_t> meshesOfFaceRanges(const LiveSceneState& live, const std::vector<FaceRun>& runs);

// For every mesh of the baseline, the ascending layers that have faces in it (empty without a baseline).
std::vector<std::vector<std::uint32_t>> layersPerMesh(const LiveSceneState* live);

// The live material reserve: room for 256 more records and 4,096 extension words after the built ones
// (when they fit the record and extension limits); the texture table grows to the reserved records.
// reserveOn is false only for HALVANE_LIVE_RESERVE = "0".
void applyLiveReserve(std::vector<std::uint32_t>& materialWords, std::vector<std::uint32_t>& textureTable,
                      bool reserveOn);
