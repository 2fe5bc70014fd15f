#pragma once

// Caustic photons: the photon grid that "caustic-clear" empties and "caustic-photons" fills each frame,
// and what the "-ld-caus" forms of the path tracer read from it.
//
// Rows (t32, a structured buffer of 16-byte rows, written by the renderer every frame; the table is in
// renderer/caustic_setup.h). The kernels read: row 0 the base radius r and the photon count; rows 1 to
// 3 the frame's random rotation, the source count n and the sphere count S; row 4 the frame's three
// uniform numbers and 32 random bits; row 5 the scene's bounding sphere; row 6 where the 2-bit lists
// start; row 7 the hash mask and the level mask; rows 8 on the sources, spheres, sphere
// probabilities and levels; the instance roles from row 6's third word on. Row 0's second word and
// row 3's 0.25 are not read.
//
// Grid (u27, raw, 256 + 32 MiB bytes), for the hash mask m of row 7 (C = m + 1 cells, C a power of
// two of at least 32), in 32-bit words (CausticLayout):
//
//   words            content
//   0 .. 63          header: 0 photons stored this frame, 1 photons that reached no diffuse surface
//                    after a specular event, 2 and 3 the tag kCausticLayoutTag and m when the last
//                    photon pass wrote the grid with that mask, 4 to 9 the box around the points the
//                    frame's photons were stored at: 4 to 6 the complement of the ordered key
//                    (orderedKey) of its lower corner's x, y, z, 7 to 9 the ordered key of its upper
//                    corner's, each merged with an atomic maximum (0, as cleared, is an empty box)
//   then C / 32      occupancy: cell c's bit (word c / 32, bit c mod 32) is set when its key is not 0
//   then C           keys: 0 for a free cell, else a second hash of the place (never 0)
//   then 6 C         sums, six words a cell: the photons' power x |n|_1 (n the surface's unit normal),
//                    red, green, blue, each a 64-bit fixed-point number (low word, high word) in units
//                    of 2^-32; a cell of edge h gives the irradiance sum / h^2 (the mean area of a
//                    surface inside a cube of edge h, over the grid's shifts, is h^2 / |n|_1)
//
// The box lets the trace skip the lookups of points no cell of theirs can share with a photon (most
// places of a frame: a caustic is small); the occupancy bits are the small part that the other
// lookups read first, and the list of what the clear pass has to empty: when the header's tag and mask
// say the photon pass wrote the grid, the clear pass empties only the cells whose bits are set (and
// the bits); otherwise (the grid's first frame) it empties every word. The clear pass never writes
// words 2 and 3.
//
// A cell of level L is a cube of edge h = r x 2^L, r = 0.0005 m x max(sample, 1)^(-1/6) (row 0), on a
// grid shifted by the frame's uniform numbers (row 4) times h, together with the dominant axis (and
// sign) of the normal of the surface the photon lands on; it hashes to a first cell and up to 8 cells
// are probed from there, up to the first free one (a free one is claimed with a compare-exchange;
// cells are never freed during a frame, so no place's cell lies past a free cell).
//
// Photons: one per thread, 64 a group, photon k = group x 64 + thread below the count. A uniform
// number picks a source i (the cumulative probabilities p of rows 8 on; the last is 2.0) and another a
// sphere j (the source's cumulative row q; the last is 1.0).
// - The sun (kind 0) and directional lights (kind 2): a direction over the light's disc, then a point
//   of sphere j's disc at right angles to it (stratified by the photon's index, turned by the frame's
//   rotation and shifted by its numbers); the photon starts where that line leaves the scene's
//   bounding sphere and carries E / (photons x p x D), E the irradiance the light gives a surface
//   facing it (the sun's through the clouds' shadow at the sphere's centre) and D = sum over the spheres k whose disc the line crosses of q_k / (pi r_k^2).
// - Local lights (kind 1, a light-buffer index): a point of the light picked uniformly over its area
//   A (a point light's position), a direction uniform in the cone of sphere j seen from there (every
//   direction from inside it); the photon carries L |cos| A / (photons x p x D) (a point light: its
//   intensity I / (photons x p x D)), D = sum over the spheres k whose cone holds the direction of
//   q_k / (solid angle of the cone). A point light's decay other than 2 scales the stored power by the
//   landing point's distance^(2 - decay). Lights that cast no shadows shoot nothing: light sampling
//   brings their light everywhere already.
// Summing over the spheres that a photon's line could have come from (the balance heuristic) keeps
// the estimate unbiased where spheres overlap.
// A photon follows smooth glass, mirrors and water (Fresnel: reflection or refraction picked in
// proportion, the medium's absorption on the way), and passes thin vertical panes (role 3) straight,
// with their shadow colour. At its first Lambert surface it stops; when one of its specular events
// was at a generator (role 1) it first adds its power x |n|_1 into the cell of its level. Any other
// surface stops it.
//
// The "-ld-caus" trace (low-discrepancy stream): at every Lambert vertex it adds throughput x
// albedo / pi x the sum, over the levels of row 7's mask, of the cell of the point at that level.
// What photons carry is not counted twice: a path that leaves a Lambert vertex and then meets the sun
// through specular bounces of which at least one was at a generator (role 1) drops the sun's radiance
// (the photons bring that light); light-buffer lights are never found by rays, and transparent
// shadows ("-shadow" forms) pass panes only: other glass blocks the shadow ray, as its caustic comes
// from the photons. Specular chains through other instances only (panes, glass or mirrors that are no
// generators) keep their light, and photons do not store it.
// Section cuts: the "-ld-caus" forms cut their rays as the "-clip" forms do; photons ignore the cuts.

#include <array>
#include <bit>
#include <cstdint>

#include "kernels/bindings.h"
#include "kernels/dispatch_context.h"
#include "kernels/trace_math.h"

namespace kernels::trace {

inline constexpr std::uint32_t kCausticHeaderWords = 64;
inline constexpr std::uint32_t kCausticSumWords = 6;
inline constexpr std::uint32_t kCausticLayoutTag = 0x43A05717u;
inline constexpr double kCausticScale = 4294967296.0;  // fixed-point units per unit of power
inline constexpr double kCausticMaxUnits = 4503599627370496.0;  // 2^52: one photon's most
inline constexpr std::uint32_t kCausticRows = 200;
inline constexpr std::uint32_t kCausticBoxWord = 4;  // the first of the box's six header words

// A float's bits as an unsigned word that orders as the floats do (NaNs aside), and back.
inline std::uint32_t orderedKey(float f) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}
inline float fromOrderedKey(std::uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key);
}

// Where the words of the grid of a hash mask lie (the table above).
struct CausticLayout {
  std::uint32_t mask = 0;

  std::uint64_t cells() const { return std::uint64_t{mask} + 1; }
  std::uint64_t occupancyWord(std::uint32_t cell) const { return kCausticHeaderWords + cell / 32; }
  std::uint64_t occupancyWords() const { return cells() / 32; }
  std::uint64_t keyWord(std::uint32_t cell) const { return kCausticHeaderWords + occupancyWords() + cell; }
  // Word w (0 to 5) of the cell's sums.
  std::uint64_t sumWord(std::uint32_t cell, std::uint32_t w) const {
    return kCausticHeaderWords + occupancyWords() + cells() + std::uint64_t{cell} * kCausticSumWords + w;
  }
  std::uint64_t words() const { return kCausticHeaderWords + occupancyWords() + cells() * (1 + kCausticSumWords); }
  // Whether the mask is 2^k - 1 with at least 32 cells and the layout fits in size words.
  bool fits(std::uint64_t size) const { return mask >= 31 && (mask & (mask + 1)) == 0 && words() <= size; }
};

// The rows and the grid as the trace and the photon pass see them.
class CausticGrid {
 public:
  CausticGrid() = default;
  // The grid of a "-caus" form (or of the photon pass when photons is set), when both views are bound
  // and the rows say the frame's photons are active.
  CausticGrid(const DispatchContext& ctx, bool photons);

  bool on() const { return on_; }
  // The irradiance that the frame's photons bring to the point with the normal (unit, towards the
  // side the light arrives on).
  V3 irradiance(V3 p, V3 normal) const;
  // Adds a photon's power x |normal|_1 into the point's cell of the level; false when no cell could
  // be had.
  bool store(V3 p, V3 normal, std::uint32_t level, V3 power) const;
  // Tells the next clear pass that the occupancy bits of the frame's mask list every cell in use.
  void markWritten() const;
  // Widens the header's box to hold [lower, upper].
  void widenBox(V3 lower, V3 upper) const;
  // Role of the instance: 0 none, 1 generator or other, 3 thin vertical pane.
  std::uint32_t role(std::uint32_t instance) const;
  bool pane(std::uint32_t instance) const { return role(instance) == 3; }
  // The edge of a cell of the level.
  float edge(std::uint32_t level) const;

  // The rows (for the photon pass).
  std::array<std::uint32_t, 4> row(std::uint32_t i) const;
  float rowFloat(std::uint32_t i, std::uint32_t word) const;
  const AtomicWords& words() const { return words_; }

 private:
  // The cell of the place, or ~0u when it holds no photons.
  std::uint32_t find(V3 p, V3 normal, std::uint32_t level) const;
  // The cell of the place, claimed when it has none yet; ~0u when none of the probed cells is free.
  std::uint32_t claim(V3 p, V3 normal, std::uint32_t level) const;

  Buffer<std::array<std::uint32_t, 4>> rows_;
  AtomicWords words_;
  CausticLayout layout_;
  std::uint32_t levelMask_ = 0;
  std::uint32_t rolesRow_ = 0, roleCount_ = 0;
  bool rolesOn_ = false;
  float baseEdge_ = 0.0005f;
  V3 shift_{};
  bool on_ = false;
  // The trace's view of the header's box, widened by the edge of the largest level's cells (a point
  // outside it shares no cell with a photon); empty until read.
  V3 reachLower_{1.0f, 1.0f, 1.0f}, reachUpper_{-1.0f, -1.0f, -1.0f};
};

// Whether a path that met the sun after specular bounces should drop it: it left a Lambert vertex and
// at least one of the specular bounces since was at a generator (role 1).
struct CausticPath {
  bool afterDiffuse = false;     // the last non-specular vertex was a Lambert one
  bool specularSince = false;    // a specular bounce at a generator since then
  void atVertex(bool lambert, bool delta, bool generator) {
    if (!delta) {
      afterDiffuse = lambert;
      specularSince = false;
    } else if (generator) {
      specularSince = true;
    }
  }
  bool dropsSun() const { return afterDiffuse && specularSince; }
};

class LightSampler;
// The sun's radiance that a ray in the direction met while the path drops it (what photons carry).
V3 photonCarried(const CausticGrid& grid, const CausticPath& path, const LightSampler& lights, V3 origin, V3 direction);

}  // namespace kernels::trace
