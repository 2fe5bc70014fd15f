/*
 * Reduces each clipper to unit planes and a flag word, then packs the list into the fixed block of
 * words the GPU reads. Everything rests on clipPlanes: a clipper whose values yield no plane is
 * inactive, so clipperFlags gives 0 for it and clipConstants skips it. No state is kept between
 * calls, and the planes are worked out anew each time they are asked for.
 */
#include "renderer/clip_constants.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/text.h"

namespace {
namespace clip_constants_local {

// With its two leading rows a full mesh clipper takes 26 of the 48 rows, so one fits but two full
// ones do not.
constexpr std::size_t kMaxMeshPlanes = 24;
constexpr std::size_t kListedClippers = 8;

std::uint32_t floatWord(double value) { return std::bit_cast<std::uint32_t>(static_cast<float>(value)); }

double unitColour(double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; }

}  // namespace clip_constants_local
}  // namespace

std::vector<std::array<double, 4>> clipPlanes(const Clipper& c) {
  std::vector<std::array<double, 4>> planes;
  if (c.mesh) {
    for (const ClipperPlane& p : c.planes) {
      // The cap counts accepted planes, so degenerate ones passed over below do not use it up.
      if (planes.size() == clip_constants_local::kMaxMeshPlanes) break;
      const double length = std::sqrt(p.nx * p.nx + p.ny * p.ny + p.nz * p.nz);
      // Written as a negation so that a NaN length, which fails every comparison, is rejected too.
      if (!(length > 1e-12) || !std::isfinite(p.d)) continue;
      // d is divided as well, which keeps the plane in place: (0, 0, 2, -6) becomes (0, 0, 1, -3),
      // still z = 3.
      planes.push_back({p.nx / length, p.ny / length, p.nz / length, p.d / length});
    }
    return planes;
  }
  const auto& o = c.origin;
  const auto& n = c.normal;
  const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  const bool finite = std::all_of(o.begin(), o.end(), [](double v) { return std::isfinite(v); }) &&
                      std::all_of(n.begin(), n.end(), [](double v) { return std::isfinite(v); });
  if (length > 1e-9 && finite) {
    const double ux = n[0] / length, uy = n[1] / length, uz = n[2] / length;
    planes.push_back({ux, uy, uz, -(o[0] * ux + o[1] * uy + o[2] * uz)});
  }
  return planes;
}

bool clipperActive(const Clipper& c) {
  if (!c.present || !c.enabled) return false;
  if (c.listMode == ClipperListMode::include && c.instances.empty()) return false;
  return !clipPlanes(c).empty();
}

std::uint32_t clipperFlags(const Clipper& c) {
  if (!clipperActive(c)) return 0;
  std::uint32_t flags = 1;
  if (c.cameraOnly) flags |= 2;
  if (c.objectMaterial) flags |= 4;
  // An include list is known to be non-empty here, since clipperActive refused the empty one; an
  // empty exclude list leaves nothing out, so the bit stays clear.
  if (c.listMode == ClipperListMode::include || (c.listMode == ClipperListMode::exclude && !c.instances.empty())) {
    flags |= 8;
  }
  if (c.clipLights) flags |= 16;
  if (!c.caps) flags |= 32;
  if (c.mesh && c.removeInside) flags |= 64;
  return flags;
}

bool clippersActive(const std::vector<Clipper>& clippers) {
  const std::size_t count = std::min(clippers.size(), clip_constants_local::kListedClippers);
  return std::any_of(clippers.begin(), clippers.begin() + static_cast<std::ptrdiff_t>(count), clipperActive);
}

ClipConstantBlock clipConstants(const std::vector<Clipper>& clippers) {
  ClipConstantBlock block{};
  const auto row = [&block](std::uint32_t r) { return block.data() + r * 4; };
  std::uint32_t used = 0, written = 0, flagsOr = 0, leftOut = 0;
  const std::size_t count = std::min(clippers.size(), clip_constants_local::kListedClippers);
  for (std::size_t i = 0; i < count; ++i) {
    const Clipper& c = clippers[i];
    if (!clipperActive(c)) continue;
    const std::vector<std::array<double, 4>> planes = clipPlanes(c);
    const auto n = static_cast<std::uint32_t>(planes.size());
    // A clipper that does not fit is counted and passed over, and a later, smaller one may still
    // fit: after 26 rows another 26 would make 52 and is left out, while a single plane's 3 rows
    // bring the total to 29.
    if (used + n + 2 > kClipRows) {
      ++leftOut;
      continue;
    }
    const std::uint32_t flags = clipperFlags(c);
    std::uint32_t* head = row(used + 1);
    head[0] = flags;
    head[1] = n;
    head[2] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(c.capLayer));
    head[3] = clip_constants_local::floatWord(std::isfinite(c.capScale) && c.capScale > 0.000001 ? c.capScale : 1.0);
    std::uint32_t* colour = row(used + 2);
    for (int k = 0; k < 3; ++k) colour[k] = clip_constants_local::floatWord(clip_constants_local::unitColour(c.color[static_cast<std::size_t>(k)]));
    // The position in the input list, not among the written clippers, so skipped entries do not
    // shift it.
    colour[3] = static_cast<std::uint32_t>(i);
    for (std::uint32_t p = 0; p < n; ++p) {
      std::uint32_t* plane = row(used + 3 + p);
      for (int k = 0; k < 4; ++k) plane[k] = clip_constants_local::floatWord(planes[p][static_cast<std::size_t>(k)]);
    }
    used += n + 2;
    ++written;
    flagsOr |= flags;
  }
  // Row 0 is filled last, when the totals are known; with nothing active the whole block stays
  // zero.
  block[0] = written;
  block[1] = flagsOr;
  block[2] = used;
  block[3] = leftOut;
  return block;
}

std::string clipperLogLine(std::size_t slot, const Clipper& c) {
  using platform::formatGeneral;
  const auto triple = [](const std::array<double, 3>& v) {
    return formatGeneral(v[0], 6) + "," + formatGeneral(v[1], 6) + "," + formatGeneral(v[2], 6);
  };
  // The planes field is the raw count, before clipPlanes drops or caps any.
  std::string line = "CLIPPER slot=" + platform::formatUInt(slot) +
                     " name=" + platform::logSafe(std::string_view(c.name).substr(0, 160)) +
                     " present=" + (c.present ? "1" : "0") + " enabled=" + (c.enabled ? "1" : "0") +
                     " flags=" + platform::formatUInt(clipperFlags(c)) + " origin=" + triple(c.origin) +
                     " normal=" + triple(c.normal) + " list=" + platform::formatInt(static_cast<int>(c.listMode)) +
                     " spans=" + platform::formatUInt(c.instances.size()) + " mesh=" + (c.mesh ? "1" : "0") +
                     " planes=" + platform::formatUInt(c.planes.size()) +
                     " cap_layer=" + platform::formatUInt(static_cast<std::uint32_t>(static_cast<std::uint64_t>(c.capLayer)));
  // The line is formatted into a buffer of 640 bytes.
  if (line.size() > 639) line.resize(639);
  return line;
}
