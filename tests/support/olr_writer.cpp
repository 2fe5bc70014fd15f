/*
 * Writes scene files from a spec in memory, or large ones straight to disk. Both ways share
 * appendMesh and appendInstance, so the record layout is set in one place.
 */
#include "support/olr_writer.h"

#include <fstream>
#include <stdexcept>

#include "support/byte_writer.h"

namespace testsupport {

// Vertices alternate between y = 0 and y = 1, and x grows by one every second vertex. Two
// triangles with seed 0 use (0,0), (0,1), (1,0), (1,1) as 0 1 2 and 1 2 3. The seed moves x by
// itself and z by half.
OlrMesh stripMesh(std::uint32_t triangles, float seed) {
  OlrMesh m;
  for (std::uint32_t v = 0; v < triangles + 2; ++v)
    m.positions.push_back({seed + static_cast<float>(v / 2), static_cast<float>(v % 2), seed * 0.5f});
  for (std::uint32_t t = 0; t < triangles; ++t) m.triangles.push_back({t, t + 1, t + 2});
  return m;
}

// The 128 bytes are 16 for the header, 60 for the mesh block and 52 for the instance.
OlrSpec singleTriangleScene() {
  OlrSpec s;
  OlrMesh m;
  m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  m.triangles = {{0, 1, 2}};
  s.meshes = {m};
  s.instances = {OlrInstance{}};
  return s;
}

namespace {
// An overridden count changes only the number written; the arrays follow in full. Colours, when
// given, need one entry per triangle, as they are read by triangle index.
void appendMesh(ByteWriter& w, const OlrMesh& m) {
  w.u32(m.vertexCountOverride.value_or(static_cast<std::uint32_t>(m.positions.size())));
  w.u32(m.triangleCountOverride.value_or(static_cast<std::uint32_t>(m.triangles.size())));
  for (const auto& p : m.positions) w.f32(p[0]).f32(p[1]).f32(p[2]);
  for (const auto& t : m.triangles) w.u32(t[0]).u32(t[1]).u32(t[2]);
  for (std::size_t t = 0; t < m.triangles.size(); ++t)
    w.u32(m.colours.empty() ? 0x100u + static_cast<std::uint32_t>(t) : m.colours[t]);
}
void appendInstance(ByteWriter& w, const OlrInstance& i) {
  w.u32(i.mesh);
  for (float f : i.transform) w.f32(f);
}
}  // namespace

std::string buildOlr(const OlrSpec& spec) {
  ByteWriter w;
  w.bytes(spec.magic.substr(0, 4))
      .u32(spec.meshCountOverride.value_or(static_cast<std::uint32_t>(spec.meshes.size())))
      .u32(spec.instanceCountOverride.value_or(static_cast<std::uint32_t>(spec.instances.size())))
      .u32(spec.movingInstance);
  for (const OlrMesh& m : spec.meshes) appendMesh(w, m);
  for (const OlrInstance& i : spec.instances) appendInstance(w, i);
  return w.str();
}

std::uint64_t writeLargeOlr(const std::filesystem::path& path, std::uint32_t meshCount, std::uint32_t trianglesPerMesh,
                            std::uint32_t instanceCount) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  ByteWriter head;
  head.bytes("OLR1").u32(meshCount).u32(instanceCount).u32(0);
  out.write(head.str().data(), static_cast<std::streamsize>(head.size()));
  const OlrMesh mesh = stripMesh(trianglesPerMesh);
  // One block is built and written meshCount times, so memory holds a single mesh plus the
  // instance records.
  ByteWriter block;
  appendMesh(block, mesh);
  for (std::uint32_t m = 0; m < meshCount; ++m) out.write(block.str().data(), static_cast<std::streamsize>(block.size()));
  ByteWriter instances;
  // Instances take the meshes in turn, so meshCount must not be 0 when there are instances. The
  // empty braces make the transform twelve zeros in place of the struct's default.
  for (std::uint32_t i = 0; i < instanceCount; ++i) appendInstance(instances, OlrInstance{i % meshCount, {}});
  out.write(instances.str().data(), static_cast<std::streamsize>(instances.size()));
  // Closing first flushes the buffer, so the check sees late write errors and file_size counts
  // every byte.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return std::filesystem::file_size(path);
}

}  // namespace testsupport
