// The renderer's ray-tracing structures on the CPU device: bottom-level batches and compaction, the
// static and dynamic top levels, their live upkeep, and the streamed scene of an asset without meshes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/ray_tracing.h"
#include "platform/log_line.h"
#include "renderer/acceleration_switches.h"
#include "renderer/renderer.h"
#include "renderer/stream_scene.h"
#include "scene/scene_geometry.h"
#include "support/cpu_renderer.h"

namespace acceleration_structures_test {

namespace {

namespace cd = platform::cpu_device;

// Meshes of one unit square each (two triangles in the plane z = 0, x and y from 0 to 1).
struct Geometry {
  // Three floats per vertex, four vertices per mesh. Every mesh has the same square at the same
  // place, so tests tell meshes apart by the transform and the ID of the instances that use them.
  std::vector<float> positions;
  std::vector<std::uint32_t> indices;
  std::vector<MeshRange> meshes;
  // Four words per triangle. The tests touch the fourth one alone, which holds the textured bit,
  // the texture layer and other flags.
  std::vector<std::uint32_t> faceRecords;
  // One word per triangle with alpha in the top byte: 0xFFFFFFFF is opaque white.
  std::vector<std::uint32_t> faceColours;

  // Lays the meshes out one after another in the shared arrays. Mesh 2, for example, gets the
  // range {8, 4, 4, 2}: its vertices start at 8 and its triangles at 4. The indices restart at 0
  // for each mesh, so they count from the mesh's own first vertex and not from the start of the
  // array.
  explicit Geometry(std::uint32_t meshCount) {
    for (std::uint32_t m = 0; m < meshCount; ++m) {
      meshes.push_back({4 * m, 2 * m, 4, 2});
      positions.insert(positions.end(), {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
      indices.insert(indices.end(), {0, 1, 2, 0, 2, 3});
      faceRecords.insert(faceRecords.end(), {0, 0, 0, 0, 0, 0, 0, 0});
      faceColours.insert(faceColours.end(), {0xFFFFFFFFu, 0xFFFFFFFFu});
    }
  }
  // The triangle becomes a textured face of the layer, with the face colour's alpha.
  void texture(std::uint32_t triangle, std::uint32_t layer, std::uint32_t alpha = 255) {
    // The bits are added with OR, so flags already in the word stay. A second call on the same
    // triangle would mix the two layer numbers.
    faceRecords[4 * triangle + 3] |= kFaceTexturedBit | layer;
    faceColours[triangle] = (alpha << 24) | 0xFFFFFFu;
  }
};

// Layer 1 cuts, layer 2 is opaque, layer 3 has no texture.
const FaceCutouts kLayers({LayerAlpha::opaque, LayerAlpha::cuts, LayerAlpha::opaque, LayerAlpha::faceColour});

// Reads a resource's debug name in two calls: the first, without a buffer, asks for the size in
// bytes, and the second fetches the text. The text is UTF-16, hence two bytes per character. Each
// character is then cut to one byte, which keeps ASCII names such as "BLAS mesh 0" intact. A
// resource without a name gives an empty string.
std::string nameOf(ID3D12Resource* r) {
  UINT size = 0;
  if (r->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, nullptr) != S_OK) return {};
  std::u16string wide(size / 2, u'\0');
  r->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, wide.data());
  return std::string(wide.begin(), wide.end());
}

// An instance of mesh `mesh` moved by (x, y, z).
D3D12_RAYTRACING_INSTANCE_DESC placed(const Renderer& r, std::uint32_t index, std::uint32_t mesh, float x, float y,
                                      float z) {
  // Starts from zeros, so just the diagonal and the translation column of the 3 x 4 transform need
  // filling in.
  D3D12_RAYTRACING_INSTANCE_DESC d{};
  d.Transform[0][0] = d.Transform[1][1] = d.Transform[2][2] = 1.0f;
  d.Transform[0][3] = x;
  d.Transform[1][3] = y;
  d.Transform[2][3] = z;
  // The ID is what a trace reports back, so hitAt can name the instance that was hit.
  d.InstanceID = index;
  d.InstanceMask = 0xff;
  // The bottom level has to be built already: at() throws for a mesh without one. The descriptor
  // holds a bare GPU address, which does not keep the structure alive.
  d.AccelerationStructure = r.accelerationScenes.bottomLevels().at(mesh)->GetGPUVirtualAddress();
  return d;
}

// The instance a ray straight down the z axis at (x, y) hits first in the structure, or -1.
long long hitAt(const Renderer& r, ID3D12Resource* tlas, float x, float y) {
  // Gives -2 when no structure is found at the address, so that a missing structure cannot pass
  // for a ray that missed (-1).
  auto top = cd::accelerationStructureAt(r.device.Get(), tlas->GetGPUVirtualAddress());
  if (!top) return -2;
  // The ray starts at z = 100, above the squares the tests place at z = 0, and its interval of 0
  // to 1e30 takes in the whole way down.
  const cd::TraceRay ray{{x, y, 100.0f}, 0.0f, {0.0f, 0.0f, -1.0f}, 1e30f};
  cd::TraceHit hit;
  cd::traceClosest(*top, cd::TraceOptions{}, &ray, &hit, 1);
  return hit.hit() ? static_cast<long long>(hit.instanceId) : -1;
}

// Gives each test a fresh CPU renderer and collects the log lines. The size override, the log sink
// and the compaction switch are global to the process, so they are put back around each test.
class AccelerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test may set this variable and leave it set. It is cleared before the switch is reset, so
    // that the switch cannot pick up an earlier test's value.
    unsetenv("HALVANE_BLAS_COMPACTION");
    resetBlasCompactionSwitchForTesting();
    // Installed before the renderer is made, so lines logged while it starts are collected too.
    // The sink holds a pointer to this fixture, so TearDown has to remove it before the fixture
    // goes away.
    platform::setLogSinkForTesting([this](const std::string& line) { log.push_back(line); });
    r = test_support::makeCpuRenderer();
  }
  void TearDown() override {
    cd::setAccelerationSizeOverride({});
    platform::setLogSinkForTesting({});
    resetBlasCompactionSwitchForTesting();
  }

  // Puts the positions and indices into GPU buffers and hands those to the renderer. This costs
  // one submit, which the tests that count submits subtract.
  void upload(const Geometry& g) {
    r->resetCommandList();
    ComPtr<ID3D12Resource> positions, indices;
    r->uploadViaStaging(positions, g.positions.data(), 4 * g.positions.size(), "vertex positions");
    r->uploadViaStaging(indices, g.indices.data(), 4 * g.indices.size(), "triangle indices");
    r->sceneBuffers().adoptGeometry(SceneBuffers::Geometry::positions, std::move(positions));
    r->sceneBuffers().adoptGeometry(SceneBuffers::Geometry::indices, std::move(indices));
    // The wait has to come before the staging buffers are released, because the GPU copies read
    // from them.
    r->submitAndWait();
    releaseComVector(r->uploadStaging);
  }
  // Uploads first, since the bottom-level builds read the vertex and index buffers that the
  // renderer then owns.
  void buildBlas(const Geometry& g) {
    upload(g);
    r->buildBottomLevel(g.meshes.data(), g.meshes.size(), g.faceRecords, g.faceColours);
  }
  std::vector<std::string> linesStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : log) {
      // A search that may match at position 0 alone: a starts-with test.
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  std::vector<std::string> log;
  std::unique_ptr<Renderer> r;
};

// --- Bottom level ------------------------------------------------------------------------------------

TEST_F(AccelerationTest, SixtyFiveMeshesMakeTwoBatchesEachCompacted) {
  // 1 MiB per structure, 256 KiB once compacted.
  cd::setAccelerationSizeOverride([](const auto& in, cd::AccelerationStructureSizes& s) {
    // Top-level structures keep their computed sizes; the override changes the bottom levels
    // alone.
    if (in.Type != D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL) return;
    s.result = 1 << 20;
    s.compacted = 1 << 18;
  });
  // One mesh more than a batch of 64 holds, so the second batch has a single mesh.
  Geometry g(65);
  const std::uint64_t before = r->fenceValue;
  buildBlas(g);
  // Each batch: one submit for the builds, one for the size readback, one for the compacting copies.
  EXPECT_EQ(r->fenceValue - before - 1, 6u);
  ASSERT_EQ(r->accelerationScenes.bottomLevels().size(), 65u);
  // The first and last mesh of the first batch, and the one mesh of the second.
  for (std::uint32_t i : {0u, 63u, 64u}) {
    EXPECT_EQ(r->accelerationScenes.bottomLevel(i)->GetDesc().Width, 1u << 18);
    EXPECT_EQ(nameOf(r->accelerationScenes.bottomLevel(i)), "BLAS mesh " + std::to_string(i) + " (compacted)");
  }
  const auto lines = linesStarting("BLAS COMPACTION ");
  ASSERT_EQ(lines.size(), 1u);
  // 65 structures of 1 MiB make 65 MB. At 256 KiB each they come to 16.25 MB, logged as 16. The
  // time differs from run to run, so the comparison stops at "ms=".
  EXPECT_EQ(lines[0].rfind("BLAS COMPACTION meshes=65 before_mb=65 after_mb=16 ms=", 0), 0u) << lines[0];
  EXPECT_FALSE(r->accelerationScenes.compactedSizes());
}

TEST_F(AccelerationTest, ScratchOverTheBatchLimitStartsANewBatch) {
  // 100 MiB of scratch per mesh: two fit in a batch, the third would pass 256 MiB. A mesh of 300 MiB
  // scratch is built alone.
  cd::setAccelerationSizeOverride([](const auto& in, cd::AccelerationStructureSizes& s) {
    if (in.Type != D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL) return;
    // The vertex count is how the override tells the big mesh from the others: four vertices give
    // 100 MiB and any other count 300 MiB.
    s.scratch = in.pGeometryDescs[0].Triangles.VertexCount == 4 ? 100ull << 20 : 300ull << 20;
  });
  // Set after SetUp has cleared the variable and reset the switch, and before the build that obeys
  // it. Without compaction a batch needs one submit instead of three, which makes the batches easy
  // to count.
  setenv("HALVANE_BLAS_COMPACTION", "0", 1);
  Geometry g(5);
  g.meshes[4].vertexCount = 3;  // the big one
  const std::uint64_t before = r->fenceValue;
  buildBlas(g);
  // Batches [0 1] [2 3] [4]: one submit each without compaction.
  EXPECT_EQ(r->fenceValue - before - 1, 3u);
  EXPECT_TRUE(linesStarting("BLAS COMPACTION").empty());
  EXPECT_FALSE(r->accelerationScenes.compactedSizes());
  EXPECT_EQ(nameOf(r->accelerationScenes.bottomLevel(0)), "BLAS mesh 0");
  // The scratch memory is needed during the builds alone, and none is held once they are done.
  EXPECT_TRUE(r->accelerationScenes.scratchBuffers().empty());
}

TEST_F(AccelerationTest, CompactedSizesThatDoNotHelpKeepTheStructure) {
  struct Case {
    std::uint64_t compacted;
    bool replaced;
  };
  // A structure is replaced just when the compacted size is above zero and below the built size of
  // 1 MiB. Zero, an equal size and a larger size keep the original; 256 bytes less, one step of
  // the alignment D3D12 asks of these structures, is already enough.
  for (const Case c : {Case{0, false}, Case{1 << 20, false}, Case{2 << 20, false}, Case{(1 << 20) - 256, true}}) {
    // The case is captured by value, because the override stays installed after the loop variable
    // is gone.
    cd::setAccelerationSizeOverride([c](const auto& in, cd::AccelerationStructureSizes& s) {
      if (in.Type != D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL) return;
      s.result = 1 << 20;
      s.compacted = c.compacted;
    });
    Geometry g(1);
    buildBlas(g);
    EXPECT_EQ(nameOf(r->accelerationScenes.bottomLevel(0)) == "BLAS mesh 0 (compacted)", c.replaced) << c.compacted;
    EXPECT_EQ(r->accelerationScenes.bottomLevel(0)->GetDesc().Width, c.replaced ? c.compacted : 1u << 20);
  }
}

TEST_F(AccelerationTest, TooLargeMeshFailsBeforeAnyBufferIsMade) {
  // The limit applies to the structure itself and to its scratch memory, so each is pushed to 4
  // GiB in turn while the other stays below.
  for (const bool scratchOver : {false, true}) {
    r = test_support::makeCpuRenderer();  // a failed build leaves its renderer unusable
    cd::setAccelerationSizeOverride([scratchOver](const auto& in, cd::AccelerationStructureSizes& s) {
      if (in.Type != D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL) return;
      // The message quotes the size of the structure in both cases: 4 GiB reads as 4096 MB, and 5
      // MiB reads as 5 MB even though the scratch size is what fails.
      s.result = scratchOver ? 5ull << 20 : 4ull << 30;
      if (scratchOver) s.scratch = 4ull << 30;
    });
    Geometry g(2);
    // Done outside the try block, so that a failing upload is not taken for the expected build
    // error.
    upload(g);
    try {
      r->buildBottomLevel(g.meshes.data(), g.meshes.size(), g.faceRecords, g.faceColours);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "This scene is larger than the graphics API allows: one mesh has 2 triangles, and its ray-tracing "
                "structure would need " +
                    std::string(scratchOver ? "5" : "4096") +
                    " MB in one GPU buffer (at most 4 GB). Split that mesh in 3ds Max or Blender (or lower its "
                    "displacement / subdivision detail) and update the scene.");
    }
    // The second mesh has the same size, but the error comes before even one structure is kept.
    EXPECT_TRUE(r->accelerationScenes.bottomLevels().empty());
  }
}

// One cut-out face makes its whole mesh non-opaque; a textured face cuts only when its layer's alpha
// can cut (or, without a texture, its face colour's alpha is below 128).
TEST_F(AccelerationTest, OneCutOutFaceMakesTheWholeMeshNonOpaque) {
  struct Case {
    const char* what;
    std::uint32_t layer;  // of the mesh's second triangle; 0: untextured
    std::uint32_t alpha;  // of its face colour
    std::uint32_t otherFlags;
    bool opaque;
  };
  // The last two rows sit on either side of the alpha limit: 128 still counts as opaque and 127
  // cuts. The "other flags" row shows that bits besides the textured bit and the layer do not
  // count.
  const Case cases[] = {
      {"untextured", 0, 255, 0, true},
      {"a layer whose alpha cuts", 1, 255, 0, false},
      {"other flags", 0, 255, (1u << 28) | (1u << 31), true},
      {"an opaque textured layer", 2, 255, 0, true},
      {"no texture, opaque colour", 3, 128, 0, true},
      {"no texture, colour alpha below one half", 3, 127, 0, false},
  };
  const auto count = static_cast<std::uint32_t>(std::size(cases));
  Geometry g(count);
  for (std::uint32_t m = 0; m < count; ++m) {
    // Mesh m owns triangles 2m and 2m + 1. The second one is changed and the first stays
    // untextured and opaque, so a non-opaque result must come from that one face.
    if (cases[m].layer != 0) g.texture(2 * m + 1, cases[m].layer, cases[m].alpha);
    g.faceRecords[4 * (2 * m + 1) + 3] |= cases[m].otherFlags;
  }
  // Has to come before buildBlas, because the build decides from these layer kinds whether a mesh
  // is opaque.
  r->accelerationScenes.keepFaceCutouts(kLayers);
  buildBlas(g);

  // The flag reaches the structure: a filter that refuses every candidate sees the non-opaque meshes.
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
  // Squares one unit wide at a spacing of two leave gaps, so a ray meets one mesh at most.
  for (std::uint32_t m = 0; m < count; ++m) descs.push_back(placed(*r, m, m, 2.0f * static_cast<float>(m), 0, 0));
  r->sceneInstances.replaceDescs(std::move(descs));
  r->sceneInstances.setReferenceInstance(0);
  r->buildTopLevel();
  // buildTopLevel puts the reference instance, 0, in the dynamic structure. Rebuilding with no
  // dynamic instances moves it into the static one, so the traces below reach all meshes through a
  // single structure.
  r->rebuildTopLevel({}, {});
  auto top =
      cd::accelerationStructureAt(r->device.Get(), r->accelerationScenes.staticTopLevel()->GetGPUVirtualAddress());
  ASSERT_TRUE(top);
  cd::TraceOptions options;
  // The filter is asked about candidates on non-opaque geometry alone; opaque triangles are
  // accepted without it. Refusing each candidate therefore leaves hits on the opaque meshes and on
  // no others.
  options.filter = [](void*, const cd::CandidateHit&) { return false; };
  for (std::uint32_t m = 0; m < count; ++m) {
    EXPECT_EQ(r->accelerationScenes.meshOpaque().at(m) != 0, cases[m].opaque) << cases[m].what;
    // The point (0.5, 0.5) of a square lies on the diagonal that its two triangles share. Either
    // triangle may answer, and the result is the same because the opaque flag covers the whole
    // mesh.
    const cd::TraceRay ray{{2.0f * static_cast<float>(m) + 0.5f, 0.5f, 10.0f}, 0.0f, {0, 0, -1}, 1e30f};
    cd::TraceHit hit;
    cd::traceClosest(*top, options, &ray, &hit, 1);
    EXPECT_EQ(hit.hit(), cases[m].opaque) << cases[m].what;
  }
}

// --- Top level -------------------------------------------------------------------------------------

class TopLevelTest : public AccelerationTest {
 protected:
  // Instances of mesh 0 at x = 0, 2, 4, ...; the reference instance is `reference`.
  void buildScene(std::uint32_t instances, std::uint32_t reference) {
    // One mesh serves all the instances; they differ in position and ID. The bottom level comes
    // first because placed() needs its address, and the reference instance is set before
    // buildTopLevel, which splits the instances by it.
    Geometry g(1);
    buildBlas(g);
    std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
    for (std::uint32_t i = 0; i < instances; ++i) descs.push_back(placed(*r, i, 0, 2.0f * i, 0, 0));
    r->sceneInstances.replaceDescs(std::move(descs));
    r->sceneInstances.setReferenceInstance(reference);
    r->buildTopLevel();
  }
};

TEST_F(TopLevelTest, RaysHitTheInstancePlacedThereThroughTheRightStructure) {
  // The squares cover x from 0 to 1, 2 to 3 and 4 to 5, so x = 0.5, 2.5 and 4.5 are their centres
  // and 6.5 lies past the last one. Instance 1, the reference, must appear in the dynamic
  // structure and not in the static one.
  buildScene(3, 1);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 0.5f, 0.5f), 0);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 2.5f, 0.5f), -1);  // the reference instance is dynamic
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 4.5f, 0.5f), 2);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.dynamicTopLevel(), 2.5f, 0.5f), 1);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.dynamicTopLevel(), 0.5f, 0.5f), -1);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 6.5f, 0.5f), -1);
  EXPECT_EQ(r->accelerationScenes.referenceBaseTranslation()[0], 2.0f);
  EXPECT_EQ(r->accelerationScenes.dynamicInstances(), std::vector<std::uint32_t>{1});
}

TEST_F(TopLevelTest, OneInstanceSceneIsHitOnlyThroughTheDynamicStructure) {
  // The only instance is the reference, which leaves the static structure without an instance of
  // its own. It still holds one entry, counted as 1 below, that no ray can hit.
  buildScene(1, 0);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 0.5f, 0.5f), -1);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.dynamicTopLevel(), 0.5f, 0.5f), 0);
  // A rebuild keeps the static structure non-empty the same way.
  std::uint64_t staticCount = 0;
  r->rebuildTopLevel(r->accelerationScenes.dynamicInstances(), r->accelerationScenes.dynamicDescs(), &staticCount);
  EXPECT_EQ(staticCount, 1u);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 0.5f, 0.5f), -1);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.dynamicTopLevel(), 0.5f, 0.5f), 0);
}

TEST_F(TopLevelTest, MovedReferenceInstanceIsRefittedByTheNextFrame) {
  buildScene(2, 1);
  // What the frame does with a world offset: the descriptor in the upload buffer moves, the dynamic
  // structure is marked dirty and refitted in place.
  ASSERT_TRUE(r->frameCameraState().moveWorldOffset({0.0f, 5.0f, 0.0f}));
  r->moveReferenceInstance();
  EXPECT_EQ(r->accelerationScenes.dynamicDescs()[0].Transform[1][3], 5.0f);
  EXPECT_TRUE(r->accelerationScenes.dynamicDirty());
  // Compared after the update: the same resource means the structure was refitted in place and not
  // made anew.
  ID3D12Resource* before = r->accelerationScenes.dynamicTopLevel();
  r->resetCommandList();
  // Records the refit into the open command list, so it needs resetCommandList before it and
  // submitAndWait after it. Until the submit has run, a trace sees the old position.
  r->recordLiveAccelerationUpdates();
  r->submitAndWait();
  EXPECT_FALSE(r->accelerationScenes.dynamicDirty());
  EXPECT_EQ(r->accelerationScenes.dynamicTopLevel(), before);
  // The square has left y from 0 to 1 and now covers 5 to 6, so the old place is empty and y = 5.5
  // hits.
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.dynamicTopLevel(), 2.5f, 0.5f), -1);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.dynamicTopLevel(), 2.5f, 5.5f), 1);
}

TEST_F(TopLevelTest, UpdatableStaticStructureHoldsEveryInstanceWithDynamicOnesMasked) {
  buildScene(3, 1);
  r->makeStaticUpdatable();
  EXPECT_TRUE(r->accelerationScenes.staticUpdatable());
  // All three instances count, the dynamic one included. It stays in the static structure with a
  // mask of 0, so rays pass through it there and find it in the dynamic structure.
  EXPECT_EQ(r->accelerationScenes.staticInstanceCount(), 3u);
  EXPECT_EQ(r->accelerationScenes.dynamicCapacity(), 4096u);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 0.5f, 0.5f), 0);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 2.5f, 0.5f), -1);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.dynamicTopLevel(), 2.5f, 0.5f), 1);
  const auto lines = linesStarting("LIVE STATIC TLAS updatable instances=3 bytes=");
  ASSERT_EQ(lines.size(), 1u);
  // Three descriptors of 64 bytes each make 192.
  EXPECT_NE(lines[0].find(" descriptors_in_system_memory=192 ms="), std::string::npos) << lines[0];

  // A patched descriptor moves instance 2 by the next frame's update, without a new structure.
  D3D12_RAYTRACING_INSTANCE_DESC raised = r->sceneInstances.desc(2);
  raised.Transform[1][3] = 3.0f;
  r->sceneInstances.setTransform(2, raised);
  // Changing the transform updates the descriptor list; this mark is what gets it patched into the
  // structure. Marking the instance twice must do no harm.
  r->markStaticInstanceDirty(2);
  r->markStaticInstanceDirty(2);
  r->markStaticInstanceDirty(7);  // beyond the static instances: dropped
  ID3D12Resource* before = r->accelerationScenes.staticTopLevel();
  r->resetCommandList();
  r->recordLiveAccelerationUpdates();
  r->submitAndWait();
  EXPECT_EQ(r->accelerationScenes.staticTopLevel(), before);
  EXPECT_TRUE(r->accelerationScenes.dirtyStaticInstances().empty());
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 4.5f, 0.5f), -1);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 4.5f, 3.5f), 2);

  // A hidden instance is rebuilt out of the static structure.
  r->accelerationScenes.setInstanceHidden(0, true);
  r->markStaticInstanceDirty(0);
  // Hiding an instance needs a full rebuild of the static structure, where moving one needed an
  // update. The rebuild waits for the next recorded update.
  EXPECT_TRUE(r->accelerationScenes.hiddenRebuildPending());
  r->resetCommandList();
  r->recordLiveAccelerationUpdates();
  r->submitAndWait();
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 0.5f, 0.5f), -1);
  EXPECT_EQ(r->accelerationScenes.hiddenInstanceRebuilds(), 1u);
  // The set of structures in use has changed with the rebuild, so a residency refresh is requested
  // as well.
  EXPECT_TRUE(r->accelerationScenes.residencyRefreshDue());
}

TEST_F(TopLevelTest, MoreThan65536DirtyInstancesPatchEveryDescriptor) {
  // Instance 0 (the reference) is dynamic; the others sit in a row at y = 0 except the last, whose
  // descriptor changes without being marked dirty: only a patch of everything picks it up.
  buildScene(1, 0);
  // Instance 0 is dynamic and the last one, 65538, is the witness. That leaves 1 to 65537 to mark,
  // just enough to go one past the limit without touching the witness.
  const std::uint32_t count = 65539;
  const std::uint32_t last = count - 1;
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs = r->sceneInstances.descs();
  for (std::uint32_t i = 1; i < count; ++i) descs.push_back(placed(*r, i, 0, 2.0f * i, 0, 0));
  r->sceneInstances.replaceDescs(std::move(descs));
  // The static structure is built here with the last instance still at y = 0. The raised
  // descriptor below changes the list alone until a patch copies it.
  r->makeStaticUpdatable();
  D3D12_RAYTRACING_INSTANCE_DESC raised = r->sceneInstances.desc(last);
  raised.Transform[1][3] = 4.0f;
  r->sceneInstances.setTransform(last, raised);
  // 131076.5, which a float still holds exactly, so the ray goes through the middle of the square
  // even this far out.
  const float x = 2.0f * last + 0.5f;
  struct Case {
    std::uint32_t dirty;
    long long hitAtY0;
  };
  // With 65536 marks just the marked descriptors are patched and the last instance is still hit at
  // y = 0.5. One mark more patches them all, which carries the raised descriptor along and leaves
  // that spot empty.
  for (const Case c : {Case{65536, last}, Case{65537, -1}}) {
    for (std::uint32_t i = 1; i <= c.dirty; ++i) r->markStaticInstanceDirty(i);
    r->resetCommandList();
    r->recordLiveAccelerationUpdates();
    r->submitAndWait();
    EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), x, 0.5f), c.hitAtY0) << c.dirty;
  }
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), x, 4.5f), last);
}

TEST_F(TopLevelTest, DynamicCapacityStartsAt4096AndDoubles) {
  buildScene(2, 1);
  r->makeStaticUpdatable();
  struct Case {
    std::size_t count;
    std::uint32_t capacity;
  };
  // The capacity doubles until the count fits: 4097 needs 8192, 5000 fits in that without growing,
  // and 16385 passes 16384 and so ends at 32768.
  for (const Case c : {Case{4096, 4096}, Case{4097, 8192}, Case{5000, 8192}, Case{16385, 32768}}) {
    std::vector<std::uint32_t> instances(c.count);
    // The numbers rise because setDynamic refuses a list that is not sorted.
    for (std::size_t i = 0; i < c.count; ++i) instances[i] = static_cast<std::uint32_t>(i);
    r->accelerationScenes.setDynamic(std::move(instances), std::vector(c.count, r->sceneInstances.desc(1)));
    r->writeDynamicDescriptors();
    EXPECT_EQ(r->accelerationScenes.dynamicCapacity(), c.capacity) << c.count;
    // An instance descriptor takes 64 bytes, so the buffer is sized by the capacity and not by the
    // count in use.
    EXPECT_EQ(r->accelerationScenes.dynamicDescBuffer()->GetDesc().Width, 64u * c.capacity);
    EXPECT_EQ(r->accelerationScenes.dynamicInputs().NumDescs, c.count);
    EXPECT_TRUE(r->accelerationScenes.dynamicDirty());
  }
  // The dynamic structure is rebuilt from the live descriptors.
  r->accelerationScenes.setDynamic({1}, {placed(*r, 1, 0, 0, 7, 0)});
  // Copies the new dynamic list into the descriptor buffer. Without this step the rebuild would
  // read the descriptors of the case before.
  r->writeDynamicDescriptors();
  r->resetCommandList();
  r->recordLiveAccelerationUpdates();
  r->submitAndWait();
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.dynamicTopLevel(), 0.5f, 7.5f), 1);
}

TEST_F(TopLevelTest, HiddenSetHashRequestsResidencyOnlyWhenTheSetChanges) {
  buildScene(3, 1);
  AdaptiveSettings on;
  r->setAdaptiveSettings(on);
  r->setAdaptiveEnabled(true);
  r->makeStaticUpdatable();
  // Takes any request left from the setup, so the next check sees only what the changed set asks
  // for.
  r->accelerationScenes.takeResidencyRefresh();
  D3D12_RAYTRACING_INSTANCE_DESC hidden = r->sceneInstances.desc(2);
  // A dynamic instance with a mask of 0 counts as hidden.
  hidden.InstanceMask = 0;
  r->accelerationScenes.setDynamic({1, 2}, {r->sceneInstances.desc(1), hidden});
  r->writeDynamicDescriptors();
  EXPECT_TRUE(r->accelerationScenes.residencyRefreshDue());
  EXPECT_EQ(r->accelerationScenes.hiddenSetHash(), 3u);  // instance 2, plus one
  const auto* mapped = static_cast<const D3D12_RAYTRACING_INSTANCE_DESC*>(nullptr);
  void* p = nullptr;
  ASSERT_EQ(r->accelerationScenes.dynamicDescBuffer()->Map(0, nullptr, &p), S_OK);
  mapped = static_cast<const D3D12_RAYTRACING_INSTANCE_DESC*>(p);
  // The hidden instance is written with a null structure address, which makes it inactive in
  // D3D12, while the visible one keeps its address.
  EXPECT_EQ(mapped[1].AccelerationStructure, 0u);
  EXPECT_NE(mapped[0].AccelerationStructure, 0u);
  r->accelerationScenes.dynamicDescBuffer()->Unmap(0, nullptr);
  r->accelerationScenes.takeResidencyRefresh();
  // Writing the same set again gives the same hash, so no new refresh is requested.
  r->writeDynamicDescriptors();
  EXPECT_FALSE(r->accelerationScenes.residencyRefreshDue());
}

TEST_F(TopLevelTest, InstanceDescPrefersTheDynamicEntry) {
  buildScene(3, 1);
  D3D12_RAYTRACING_INSTANCE_DESC moved = r->accelerationScenes.dynamicDescs()[0];
  moved.Transform[0][3] = 9.0f;
  r->accelerationScenes.setDynamic({1}, {moved});
  // The current descriptor comes from the dynamic list when the instance is in it (x = 9) and from
  // the scene's own list otherwise (instance 2 at x = 4).
  EXPECT_EQ(r->sceneInstances.current(1, r->accelerationScenes).Transform[0][3], 9.0f);
  EXPECT_EQ(r->sceneInstances.current(2, r->accelerationScenes).Transform[0][3], 4.0f);
  r->accelerationScenes.setInstanceHidden(2, true);
  // A dynamic instance is masked in the static structure but keeps its address; a hidden one loses
  // both mask and address. Instance 0 is neither and stays as placed.
  EXPECT_EQ(r->sceneInstances.staticDesc(1, r->accelerationScenes).InstanceMask, 0u);
  EXPECT_NE(r->sceneInstances.staticDesc(1, r->accelerationScenes).AccelerationStructure, 0u);
  EXPECT_EQ(r->sceneInstances.staticDesc(2, r->accelerationScenes).InstanceMask, 0u);
  EXPECT_EQ(r->sceneInstances.staticDesc(2, r->accelerationScenes).AccelerationStructure, 0u);
  EXPECT_EQ(r->sceneInstances.staticDesc(0, r->accelerationScenes).InstanceMask, 0xffu);
}

TEST_F(TopLevelTest, LiveDependentsWithNothingToRefreshLogNothing) {
  buildScene(1, 0);
  r->refreshLiveDependents(0, true);
  r->refreshLiveDependents(2, true);  // emitter sampling is off
  r->refreshLiveDependents(1, true);  // no shadow glass instances
  EXPECT_TRUE(linesStarting("LIVE DEPENDENTS").empty());
  r->shadowScenes.addGlassInstance(0, r->accelerationScenes.bottomLevel(0)->GetGPUVirtualAddress());
  // Makes the history valid first, so that the last check can show the refresh discarding it.
  r->accumulation().keepHistory();
  r->refreshLiveDependents(1, true);
  const auto lines = linesStarting("LIVE DEPENDENTS emitters=0 triangles=0 glass=1 ms=");
  // Exactly one line in the whole log also shows that the three earlier calls wrote none.
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_FALSE(r->accumulation().historyValid());
}

// --- The part alone ------------------------------------------------------------------------------------

// The patch list names each static instance once, sorted, and only once the static structure is
// updatable; a hidden instance asks for a rebuild only when its flag changes.
TEST(AccelerationScenesTest, StaticPatchesNameEachStaticInstanceOnce) {
  AccelerationScenes scenes;
  scenes.markStaticDirty(1);
  EXPECT_FALSE(scenes.takeStaticPatch(8).due);  // not updatable yet
  // Four static instances, 0 to 3. The buffers can be null because this test uses the bookkeeping
  // alone and nothing is recorded for a GPU.
  scenes.becomeUpdatable(4, nullptr, nullptr, nullptr, {});
  struct Case {
    std::vector<std::uint32_t> marked;
    std::size_t patchAllAbove;
    bool all;
    std::vector<std::uint32_t> instances;
  };
  // In the first case the second 3 is merged, 9 is dropped as beyond the four instances, and the
  // rest comes out sorted as 1, 3. In the second, three marks exceed the limit of 2, so everything
  // is patched and no list is given. With no marks nothing is due.
  for (const Case& c : {Case{{3, 1, 3, 9}, 8, false, {1, 3}}, Case{{0, 1, 2}, 2, true, {}}, Case{{}, 8, false, {}}}) {
    for (std::uint32_t i : c.marked) scenes.markStaticDirty(i);
    const AccelerationScenes::StaticPatch patch = scenes.takeStaticPatch(c.patchAllAbove);
    EXPECT_EQ(patch.due, !c.marked.empty()) << c.marked.size();
    EXPECT_EQ(patch.all, c.all) << c.marked.size();
    EXPECT_EQ(patch.instances, c.instances) << c.marked.size();
    // Reports a patch without a rebuild and ends the round, so that the marks do not carry over
    // into the next case.
    scenes.staticPatched(false);
  }
  scenes.setInstanceHidden(2, true);
  const AccelerationScenes::StaticPatch rebuild = scenes.takeStaticPatch(8);
  EXPECT_TRUE(rebuild.due && rebuild.rebuild);
  // True reports a rebuild: it adds to the rebuild count and requests the residency refresh taken
  // below.
  scenes.staticPatched(true);
  EXPECT_EQ(scenes.hiddenInstanceRebuilds(), 1u);
  EXPECT_TRUE(scenes.takeResidencyRefresh());
  scenes.setInstanceHidden(2, true);  // no change
  EXPECT_FALSE(scenes.hiddenRebuildPending());
  EXPECT_EQ(scenes.hiddenInstanceCount(), 1u);
}

TEST(AccelerationScenesTest, DynamicInstancesStaySortedWithOneDescriptorEach) {
  AccelerationScenes scenes;
  D3D12_RAYTRACING_INSTANCE_DESC d{};
  d.InstanceMask = 0xFF;
  // The instance list must be sorted and have one descriptor for each entry; both calls are
  // refused with an exception.
  EXPECT_THROW(scenes.setDynamic({2, 1}, {d, d}), std::invalid_argument);
  EXPECT_THROW(scenes.setDynamic({1}, {d, d}), std::invalid_argument);
  scenes.setDynamic({1, 4}, {d, d});
  // The result tells whether the mask changed: setting 0 a second time, or naming an instance that
  // is not dynamic, gives false.
  EXPECT_TRUE(scenes.setDynamicMask(4, 0));
  EXPECT_FALSE(scenes.setDynamicMask(4, 0));
  EXPECT_FALSE(scenes.setDynamicMask(3, 0));  // not dynamic
  EXPECT_EQ(scenes.dynamicDesc(3), nullptr);
  // The same descriptor is passed for both: instance 4 is dynamic and gets a mask of 0 in the
  // static structure, while instance 3 keeps the mask it came with.
  EXPECT_EQ(scenes.staticDesc(d, 4).InstanceMask, 0u);
  EXPECT_EQ(scenes.staticDesc(d, 3).InstanceMask, 0xFFu);
}

// --- Streamed scene ------------------------------------------------------------------------------------

TEST_F(AccelerationTest, StreamStartMakesEmptyStructuresAndFiveStreamBuffers) {
  r->sceneInstances.setReferenceInstance(3);
  const std::uint64_t submits = r->fenceValue;
  r->buildStreamStart();
  EXPECT_EQ(r->fenceValue, submits + 1);
  ASSERT_TRUE(r->streamScene().started());
  ASSERT_TRUE(r->streamScene().slots());
  // One layer is reported even though there are no material records.
  EXPECT_EQ(linesStarting("STREAM START "), std::vector<std::string>{"STREAM START layers=1"});
  EXPECT_EQ(r->sceneInstances.materialCount(), 0u);
  EXPECT_EQ(r->streamScene().state()->descriptorCapacity, 1024u);
  // Room for 1024 descriptors of 64 bytes.
  EXPECT_EQ(r->streamScene().state()->descriptorBuffer->GetDesc().Width, 65536u);
  EXPECT_FALSE(r->streamScene().state()->staticScratch);
  EXPECT_EQ(nameOf(r->sceneBuffers().geometry(SceneBuffers::Geometry::positions).Get()), "vertex positions (stream)");
  EXPECT_EQ(nameOf(r->sceneBuffers().geometry(SceneBuffers::Geometry::shadingNormals).Get()), "shading normals (stream)");
  EXPECT_EQ(r->accelerationScenes.dynamicInstances(), std::vector<std::uint32_t>{3});
  // The one dynamic entry stands for the reference instance, 3, before any geometry exists. Its
  // mask of 0 keeps rays from hitting it.
  EXPECT_EQ(r->accelerationScenes.dynamicDescs()[0].InstanceMask, 0u);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 0.5f, 0.5f), -1);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.dynamicTopLevel(), 0.5f, 0.5f), -1);

  bool found = false;
  // The last argument picks which of a slot's values is returned. Zero can be a real value, so
  // `found` is what separates a cached buffer from one that has no slot, such as the dynamic
  // structure below.
  EXPECT_EQ(StreamSceneOps::cachedResource(*r, r->sceneBuffers().geometry(SceneBuffers::Geometry::positions).Get(), &found, 1), 65536u);
  EXPECT_TRUE(found);
  EXPECT_EQ(StreamSceneOps::cachedResource(*r, r->sceneBuffers().geometry(SceneBuffers::Geometry::positions).Get(), &found, 0), 0u);
  EXPECT_TRUE(found);
  EXPECT_EQ(StreamSceneOps::cachedResource(*r, r->accelerationScenes.dynamicTopLevel(), &found, 1), 0u);
  EXPECT_FALSE(found);

  // Replaced geometry buffers free their slots; when all five are gone the slots go too.
  ComPtr<ID3D12Resource> colours;
  r->createBuffer(colours, 256, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON, false);
  r->sceneBuffers().adoptGeometry(SceneBuffers::Geometry::faceColours, std::move(colours));
  // Slot 2 belongs to the face colours. Its buffer is no longer the one the scene uses, so the
  // slot is emptied and its words zeroed, while slot 0 stays.
  StreamSceneOps::pruneResourceCache(*r);
  ASSERT_TRUE(r->streamScene().slots());
  EXPECT_FALSE((*r->streamScene().slots())[2].buffer);
  EXPECT_EQ((*r->streamScene().slots())[2].words[1], 0u);
  EXPECT_TRUE((*r->streamScene().slots())[0].buffer);
  for (std::size_t i = 0; i < 5; ++i) r->sceneBuffers().adoptGeometry(streamRole(i), nullptr);
  StreamSceneOps::pruneResourceCache(*r);
  EXPECT_FALSE(r->streamScene().slots());
  // Losing the slots does not end the stream: the scene still counts as started.
  EXPECT_TRUE(r->streamScene().started());
}

TEST_F(AccelerationTest, StreamLayersCountMaterialRecords) {
  // A record is 28 words, so 89 words make 3 whole records with 5 words left over.
  r->sceneBuffers().rebaseMaterialRecords(std::vector<std::uint32_t>(3 * 28 + 5, 0));  // extra words do not make a record
  r->buildStreamStart();
  EXPECT_EQ(linesStarting("STREAM START "), std::vector<std::string>{"STREAM START layers=3"});
  EXPECT_EQ(r->sceneInstances.materialCount(), 3u);
}

TEST_F(AccelerationTest, StreamStaticStructureKeepsItsMemoryWithinAQuarter) {
  r->buildStreamStart();
  const std::uint64_t first = r->streamScene().state()->keptStaticSize;
  ASSERT_GT(first, 0u);
  // Grows the descriptor buffer by half again past its capacity, and the structure when it needs more.
  Geometry g(1);
  buildBlas(g);
  // 1500 copies at one spot, all with ID 0, so a hit there reports instance 0 whichever copy
  // answers.
  r->sceneInstances.replaceDescs(std::vector(1500, placed(*r, 0, 0, 0, 0, 0)));
  r->resetCommandList();
  StreamSceneOps::buildStaticTlas(*r);
  r->submitAndWait();
  // 1500 is past the starting capacity of 1024, so the buffer grows to 1500 + 750 = 2250, which
  // leaves room for later additions.
  EXPECT_EQ(r->streamScene().state()->descriptorCapacity, 2250u);
  const std::uint64_t big = r->streamScene().state()->keptStaticSize;
  EXPECT_GT(big, first);
  EXPECT_EQ(hitAt(*r, r->accelerationScenes.staticTopLevel(), 0.5f, 0.5f), 0);
  // A slightly smaller need reuses the structure; a much smaller one makes a new one.
  r->sceneInstances.replaceDescs(std::vector(r->sceneInstances.descs().begin(), r->sceneInstances.descs().begin() + 1400));
  r->resetCommandList();
  StreamSceneOps::buildStaticTlas(*r);
  r->submitAndWait();
  // 1400 descriptors need a little less than 1500, so the structure and its recorded size stay the
  // same.
  EXPECT_EQ(r->streamScene().state()->keptStaticSize, big);
  EXPECT_EQ(r->accelerationScenes.staticTopLevel()->GetDesc().Width, big);
  // The shorter list is copied out in full before replaceDescs drops the list it is read from. At
  // 100 of 1500 instances the need falls far enough below the kept size for a smaller structure to
  // be made.
  r->sceneInstances.replaceDescs(std::vector(r->sceneInstances.descs().begin(), r->sceneInstances.descs().begin() + 100));
  r->resetCommandList();
  StreamSceneOps::buildStaticTlas(*r);
  r->submitAndWait();
  EXPECT_LT(r->streamScene().state()->keptStaticSize, big);
  // The recorded size must match the real buffer, because later builds decide by it whether the
  // memory can be kept.
  EXPECT_EQ(r->accelerationScenes.staticTopLevel()->GetDesc().Width, r->streamScene().state()->keptStaticSize);
}

}  // namespace

}  // namespace acceleration_structures_test
