#pragma once

// The extension blocks of the layer records as the trace reads them. Word 24 of a layer record holds,
// in bits 10..31, the position of the record's block in the record buffer in 16-byte units (a word
// below 1024: no block). Word 0 of the block holds flags; each flag's words are read when the buffer
// holds them:
//
//   0x40      clear coat: word 2 its weight w (0..1), 7 its index of refraction (1.6 when not above
//             1), 8..10 its colour, 11 its roughness (GGX width = roughness squared), 20..23 its
//             response: the coat's directional albedo E as the cubic r0 + r1 x + r2 x^2 + r3 x^3 of
//             x = 1 - cos(view angle). The coat is a GGX dielectric over every other lobe of the layer,
//             seen from outside the surface:
//               f = w f_coat + ((1 - w) + w colour (1 - E)) f_below,
//             so what the coat reflects is taken from what reaches the layer below it and the colour
//             filters the rest. E is kept between the Fresnel reflectance of the view angle times the
//             single-scattering albedo of the coat's lobe and 1, so the sum never returns more light
//             than arrives.
//   0x10      refraction roughness in word 15: a glass face becomes a rough dielectric (GGX microfacet
//             reflection and refraction of width roughness squared, after Walter et al. 2007), of the
//             same index and transmission colour as the smooth one. It scatters once between its
//             microfacets: what they would send on to each other is lost, more at greater roughness.
//   0x20      absorption in words 16..18, per unit of length: light travelling inside the glass keeps
//             exp(-absorption x distance) of itself (Beer's law).
//   0x1000    self-illumination colour in words 60..62 (read when the block has 64 words in the buffer
//             and the record's own emission, word 7 bit 0, is off): radiance the layer's faces emit
//             from their front. Such faces are not in the emitter table: paths find them by BSDF
//             sampling alone, with weight 1.
//   0x200000  water (192 words): the faces are a dielectric surface of the record's index (1.333 as a
//             water type sets it), whatever their face flags say, with
//               176       the wave strength: the slope of the waves (0: a flat surface);
//               177, 178  the wavelengths of the swell and of the ripples, in scene units;
//               179       the ripples' share of the slope (0..1);
//               180       the wind direction in radians, from the surface's first tangent (+x on a
//                         level surface) toward its second (+y);
//               182       how closely the swell follows the wind (1: along it; 0: up to a quarter turn
//                         either side);
//               183       bits 0..15: the seed of the trains' directions and phases;
//               184..186  the water colour: the fraction of the light crossing the surface inward that
//                         the water body sends back out, diffusely (f = colour (1 - F(cos o))
//                         (1 - F(cos i)) / pi); the rest goes on into the water;
//               188..190  the absorption of the water body per unit of length (Beer's law, as 0x20).
//             The height field is a sum of eight sine trains: four of the swell (wavelengths 1, 0.63,
//             0.41 and 0.27 times word 177, around the wind) and four of the ripples (the same times
//             word 178, in directions all around); each train's slope is its share of the strength
//             over two. The shading normal leans against the field's gradient. Word 181 (the wave
//             speed) is not read, since the trace is given no clock, nor 187 (the caustic strength,
//             the caustic pass's).
//
// Media: a path that leaves a glass or water face through its back (into the solid, against the
// face's normal) carries that face's absorption over its next segment. A glass medium counts only
// when that segment ends on the back of a glass face (the solid's far side, or the same face met again
// from inside), so that a single pane without a back does not darken the room behind it; a water
// medium counts whatever the segment ends on, since the body of water under a single surface (a pool
// over its floor) is open. Segments that start on another surface inside a medium, and shadow rays,
// are not attenuated.

#include <cstdint>
#include <span>

#include "kernels/trace_scene.h"

namespace kernels::trace {

// Reads the block of a layer record (its 28 words; empty: none) from the record buffer into the
// surface's material and leans a water surface's shading normal by its waves at the surface's position.
void applyMaterialBlock(const Buffer<std::uint32_t>& recordWords, std::span<const std::uint32_t> record, Surface& out);

// The BSDF of a material with blocks (Material::blocks): the coat over the lobes below it, rough glass
// and the water colour. Sampled directions that light sampling cannot reach (into the glass, or
// inside it back into the glass) come out as delta samples, so that lights they meet count in full.
V3 evaluateWithBlocks(const Material& m, const GgxEnergy& ggx, V3 wo, V3 wi, float& pdf);
bool sampleWithBlocks(const Material& m, const GgxEnergy& ggx, V3 wo, float u0, float u1, float u2, BsdfSample& out);

// The medium a path travels in.
struct Medium {
  V3 absorption;      // per unit of length; zero: none
  bool open = false;  // water: counts whatever the segment ends on
};
// What a path keeps over a segment of length t, in the medium, that ends at surface s, seen from its
// front or not.
V3 segmentTransmittance(const Medium& medium, const Surface& s, bool front, float t);
// The medium a path enters when it leaves surface s along the world direction wi.
Medium mediumAfter(const Surface& s, V3 wi);

}  // namespace kernels::trace
