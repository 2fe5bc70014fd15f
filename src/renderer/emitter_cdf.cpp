/*
 * Builds a cumulative area table over world-space emissive triangles and picks a record from it by
 * binary search. buildEmitterCdf takes each visible instance's transform, turns the triangles of
 * its mesh slot into candidates and appends them while the running sum still grows; if any area
 * was skipped it starts again from the smallest triangle up. The total is kept in double while the
 * records hold float32, and the gap between the two is what the second pass deals with. The live
 * flag selects the exception type and lifts the final limit on lost area.
 */
#include "renderer/emitter_cdf.h"

#include <algorithm>
#include <cmath>

namespace {
namespace emitter_cdf_local {

// The area travels beside the record so that the second pass can sort by it before any cumulative
// sum exists.
struct Candidate {
  double area;
  EmitterRecord record;
};

// The world-space record of a triangle (cumulative area left 0) and its area.
Candidate worldTriangle(const EmitterTriangle& t, const float (&m)[3][4], std::uint32_t instance) {
  float w[3][3];
  for (int c = 0; c < 3; ++c) {
    for (int row = 0; row < 3; ++row) {
      // The fourth column is the translation. It cancels in the edges below, which are differences
      // of transformed corners.
      w[c][row] = m[row][0] * t.corners[c][0] + m[row][1] * t.corners[c][1] + m[row][2] * t.corners[c][2] + m[row][3];
    }
  }
  Candidate out{};
  EmitterRecord& r = out.record;
  for (int a = 0; a < 3; ++a) {
    r.corner0[a] = w[0][a];
    r.edge1[a] = w[1][a] - w[0][a];
    r.edge2[a] = w[2][a] - w[0][a];
  }
  const float cx = r.edge1[1] * r.edge2[2] - r.edge1[2] * r.edge2[1];
  const float cy = r.edge1[2] * r.edge2[0] - r.edge1[0] * r.edge2[2];
  const float cz = r.edge1[0] * r.edge2[1] - r.edge1[1] * r.edge2[0];
  const float length = std::sqrt(cx * cx + cy * cy + cz * cz);
  // Half the length of the edges' cross product: perpendicular edges of 2 and 3 give 6 and an area
  // of 3.
  out.area = static_cast<double>(length) * 0.5;
  r.material = t.material;
  r.instance = instance;
  for (int c = 0; c < 3; ++c) {
    r.uv[c][0] = t.uv[c][0];
    r.uv[c][1] = t.uv[c][1];
  }
  r.face = t.face;
  return out;
}

// Only the 3x3 part counts; a negative result means that the transform mirrors.
double determinant(const float (&m)[3][4]) {
  const double a = m[0][0], b = m[0][1], c = m[0][2];
  const double d = m[1][0], e = m[1][1], f = m[1][2];
  const double g = m[2][0], h = m[2][1], i = m[2][2];
  return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// Adds a triangle when its area still raises the float32 cumulative sum; else counts it as skipped.
void addRecord(EmitterCdf& cdf, const Candidate& candidate, bool live) {
  const float next = static_cast<float>(cdf.total + candidate.area);
  if (!std::isfinite(next)) throwEmitterError("Emitter area CDF exceeds float32 precision", live);
  // Cumulative areas must rise strictly so that each record owns a non-empty interval. At a total
  // of 16777216 an area of 0.5 rounds back to the same float and is skipped; the total then stays
  // as it was.
  if (!(next > cdf.records.back().cumulativeArea)) {
    cdf.skipped += candidate.area;
    return;
  }
  cdf.total += candidate.area;
  cdf.records.push_back(candidate.record);
  cdf.records.back().cumulativeArea = next;
}

}  // namespace emitter_cdf_local
}  // namespace

void throwEmitterError(const std::string& message, bool live) {
  if (live) throw InstanceTransformError(message);
  throw std::runtime_error(message);
}

EmitterCdf buildEmitterCdf(const std::vector<std::vector<EmitterTriangle>>& meshSlots,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& emissiveInstances,
                           const InstanceDescOf& instanceDesc, bool live) {
  EmitterCdf cdf;
  // The zero header also serves as the predecessor of the first triangle, so addRecord can read
  // back() at once.
  cdf.records.push_back(EmitterRecord{});
  // Each visible instance's transform, checked once.
  const auto visibleTransform = [&](std::uint32_t instance, D3D12_RAYTRACING_INSTANCE_DESC& desc) {
    desc = instanceDesc(instance);
    // Hidden instances leave before the mirror test, so a mirrored but hidden one raises no error.
    if (desc.InstanceMask == 0) return false;
    if (emitter_cdf_local::determinant(desc.Transform) < 0.0) {
      throwEmitterError(live ? "Mirrored (negative scale) emissive objects need Update Scene"
                             : "Emitter sampling requires positive-orientation transforms",
                        live);
    }
    return true;
  };
  for (const auto& [instance, slot] : emissiveInstances) {
    D3D12_RAYTRACING_INSTANCE_DESC desc;
    if (!visibleTransform(instance, desc)) continue;
    for (const EmitterTriangle& triangle : meshSlots.at(slot)) {
      // The header is counted in size(), so this fires once the table already holds the maximum
      // number of triangles and another one follows.
      if (cdf.records.size() > kMaxEmitterTriangles) throwEmitterError("Too many emissive triangles", live);
      const emitter_cdf_local::Candidate candidate = emitter_cdf_local::worldTriangle(triangle, desc.Transform, instance);
      // A NaN area is not equal to 0 and so goes on to the throw below.
      if (candidate.area == 0.0) continue;
      if (!std::isfinite(candidate.area)) throwEmitterError("Invalid emissive triangle area", live);
      emitter_cdf_local::addRecord(cdf, candidate, live);
    }
  }
  if (cdf.skipped > 0.0) {
    // The rescue pass: smallest areas first, so that none is lost below the running total's precision.
    std::vector<emitter_cdf_local::Candidate> candidates;
    for (const auto& [instance, slot] : emissiveInstances) {
      D3D12_RAYTRACING_INSTANCE_DESC desc;
      if (!visibleTransform(instance, desc)) continue;
      for (const EmitterTriangle& triangle : meshSlots.at(slot)) {
        const emitter_cdf_local::Candidate candidate = emitter_cdf_local::worldTriangle(triangle, desc.Transform, instance);
        if (candidate.area > 0.0 && std::isfinite(candidate.area)) candidates.push_back(candidate);
      }
    }
    if (candidates.size() > kMaxEmitterTriangles) throwEmitterError("Too many emissive triangles", live);
    // Areas 16777216, 1, 1 lose both small ones in scene order, but sorted they give the sums 1, 2
    // and 16777218, which float32 holds. The stable sort keeps equal areas in scene order, so the
    // same input gives the same table.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const emitter_cdf_local::Candidate& a, const emitter_cdf_local::Candidate& b) { return a.area < b.area; });
    cdf.records.assign(1, EmitterRecord{});
    cdf.total = 0.0;
    cdf.skipped = 0.0;
    for (const emitter_cdf_local::Candidate& candidate : candidates) addRecord(cdf, candidate, live);
  }
  if (!live && cdf.skipped > 1e-4 * (cdf.skipped + cdf.total))
    throwEmitterError("Emitter area CDF exceeds float32 precision", live);
  return cdf;
}

bool opaqueOccluderWanted(std::uint32_t shadowCullMode, const char* value, bool firstFlag) {
  // Null is replaced first because a std::string must not be built from a null pointer.
  const std::string v = value ? value : "";
  return shadowCullMode == 1 && (v == "2" || (v == "1" && !firstFlag));
}

std::uint32_t sampleEmitterRecord(const std::vector<EmitterRecord>& records, float u) {
  if (records.size() < 2) return 0;
  const float target = u * records.back().cumulativeArea;
  // The search starts after the header, whose cumulativeArea may hold the total and would break
  // the order. With sums 2, 5, 10 and u = 0.5 the target is 5 and record 3 is found: a boundary
  // belongs to the next triangle.
  const auto found = std::upper_bound(records.begin() + 1, records.end(), target,
                                      [](float value, const EmitterRecord& r) { return value < r.cumulativeArea; });
  const auto index = static_cast<std::uint32_t>(found - records.begin());
  // Rounding can lift the target to the total itself, where the search returns the end; the last
  // triangle is taken then.
  return std::min<std::uint32_t>(index, static_cast<std::uint32_t>(records.size() - 1));
}
