// The plain Lambert vertices' next directions drawn together: the vector lanes give, bit for bit, what
// one vertex at a time gives, and the rays are unit cosine samples above the normal, leaving from just
// off the surface on the side they go to.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "kernels/lambert_scatter.h"
#include "kernels/trace_math.h"

namespace lambert_scatter_test {

using kernels::trace::kLambertBatch;
using kernels::trace::LambertBatch;
using kernels::trace::V3;

namespace {

void setVertex(LambertBatch& b, std::uint32_t k, V3 n, V3 g, V3 p, V3 s, float u1, float u2) {
  b.nx[k] = n.x, b.ny[k] = n.y, b.nz[k] = n.z;
  b.gx[k] = g.x, b.gy[k] = g.y, b.gz[k] = g.z;
  b.px[k] = p.x, b.py[k] = p.y, b.pz[k] = p.z;
  b.sx[k] = s.x, b.sy[k] = s.y, b.sz[k] = s.z;
  b.u1[k] = u1;
  b.u2[k] = u2;
}

// Entry k of a batch moved to the front of a batch of its own.
LambertBatch single(const LambertBatch& from, std::uint32_t k) {
  LambertBatch b{};
  for (auto member : {&LambertBatch::nx, &LambertBatch::ny, &LambertBatch::nz, &LambertBatch::gx,
                      &LambertBatch::gy, &LambertBatch::gz, &LambertBatch::px, &LambertBatch::py, &LambertBatch::pz,
                      &LambertBatch::sx, &LambertBatch::sy, &LambertBatch::sz, &LambertBatch::u1, &LambertBatch::u2,
                      &LambertBatch::cr, &LambertBatch::cg, &LambertBatch::cb, &LambertBatch::alpha, &LambertBatch::tr,
                      &LambertBatch::tg, &LambertBatch::tb, &LambertBatch::lx, &LambertBatch::ly, &LambertBatch::lz}) {
    (b.*member)[0] = (from.*member)[k];
  }
  return b;
}

V3 unit(std::mt19937& random) {
  std::normal_distribution<float> normal;
  for (;;) {
    const V3 v{normal(random), normal(random), normal(random)};
    if (dot(v, v) > 1e-6f) return kernels::trace::normalize(v);
  }
}

}  // namespace

TEST(LambertScatter, LanesGiveWhatOneVertexAtATimeGives) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f), coordinate(-50.0f, 50.0f);
  const float belowOne = std::nextafter(1.0f, 0.0f), nan = std::numeric_limits<float>::quiet_NaN();
  // Numbers at the quarter turns and the ends, normals that are not unit (one of no length at all, one
  // straight down and one with a z of minus zero, where the frame's sign turns),
  // normals that a sample may fall below, points beyond 1 and at the origin, and a few that are not
  // numbers; the rest at random.
  const float edgeNumbers[] = {0.0f, 1e-30f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, belowOne};
  LambertBatch batch{};
  for (std::uint32_t k = 0; k < kLambertBatch; ++k) {
    V3 n = unit(random);
    V3 geometric = n;
    V3 p{coordinate(random), coordinate(random), coordinate(random)};
    float u1 = uniform(random), u2 = uniform(random);
    if (k < 10) u1 = edgeNumbers[k], u2 = edgeNumbers[9 - k];
    if (k % 7 == 1) geometric = unit(random);
    if (k % 11 == 2) n = n * 1.5f;
    if (k == 12) n = V3{};
    if (k == 18) n = V3{0.0f, 0.0f, -1.0f};
    if (k == 19) n = V3{0.6f, 0.8f, -0.0f};
    if (k == 13) p = V3{};
    if (k == 14) p = V3{0.25f, -0.5f, 0.75f};
    if (k == 15) u1 = nan;
    if (k == 16) p.y = nan;
    if (k == 17) u1 = 1.0f;
    setVertex(batch, k, n, geometric, p, kernels::trace::normalize(V3{n.x + 0.1f, n.y, n.z}), u1, u2);
    // Roughness at random, below zero, minus zero and not a number; colours and throughputs at random,
    // of zero, not a number, infinite, and whose product is not finite.
    const float alphas[] = {uniform(random), -0.5f, -0.0f, nan};
    batch.alpha[k] = alphas[k % 4 == 0 ? (k / 4) % 4 : 0];
    const float inf = std::numeric_limits<float>::infinity();
    const V3 colours[] = {{uniform(random), 0.5f, 0.25f}, {}, {0.5f, nan, 0.5f}, {0.5f, 0.5f, 2.0f}};
    const V3 throughputs[] = {{uniform(random), 1.0f, 3.0f}, {0.0f, 0.0f, -0.0f}, {inf, 1.0f, 1.0f}, {1.0f, 1.0f, 3e38f}};
    const V3 colour = colours[k % 5 == 0 ? (k / 5) % 4 : 0], throughput = throughputs[k % 3 == 0 ? (k / 3) % 4 : 0];
    batch.cr[k] = colour.x, batch.cg[k] = colour.y, batch.cb[k] = colour.z;
    batch.tr[k] = throughput.x, batch.tg[k] = throughput.y, batch.tb[k] = throughput.z;
  }
  kernels::trace::scatterLambert(batch, kLambertBatch);
  auto same = [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); };
  for (std::uint32_t k = 0; k < kLambertBatch; ++k) {
    LambertBatch one = single(batch, k);
    kernels::trace::scatterLambert(one, 1);
    SCOPED_TRACE(k);
    EXPECT_EQ(batch.goesOn[k], one.goesOn[0]);
    EXPECT_TRUE(same(batch.pdf[k], one.pdf[0]));
    EXPECT_TRUE(same(batch.wx[k], one.wx[0]) && same(batch.wy[k], one.wy[0]) && same(batch.wz[k], one.wz[0]));
    EXPECT_TRUE(same(batch.ox[k], one.ox[0]) && same(batch.oy[k], one.oy[0]) && same(batch.oz[k], one.oz[0]));
    EXPECT_TRUE(same(batch.spread[k], one.spread[0]));
    EXPECT_TRUE(same(batch.kr[k], one.kr[0]) && same(batch.kg[k], one.kg[0]) && same(batch.kb[k], one.kb[0]));
    EXPECT_EQ(batch.flows[k], one.flows[0]);
  }
  // The normal of no length gives the frame of +z without its normal: the direction stays in the
  // plane of z = 0. The sample at u1 = 1 lies in the surface's plane and ends, and so does one whose
  // number is not a number.
  EXPECT_EQ(batch.wz[12], 0.0f);
  EXPECT_EQ(batch.goesOn[17], 0);
  EXPECT_EQ(batch.goesOn[15], 0);
}

TEST(LambertScatter, BatchesThatEndInPartOfEightGiveWhatOneVertexAtATimeGives) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f), coordinate(-50.0f, 50.0f);
  for (const std::uint32_t count : {2u, 3u, 5u, 7u, 9u, 10u, 13u, 23u, 63u}) {
    LambertBatch batch{};
    for (std::uint32_t k = 0; k < kLambertBatch; ++k) {
      const V3 n = unit(random), p{coordinate(random), coordinate(random), coordinate(random)};
      setVertex(batch, k, n, k % 3 == 1 ? unit(random) : n, p, kernels::trace::normalize(V3{n.x, n.y + 0.2f, n.z}),
                uniform(random), uniform(random));
    }
    kernels::trace::scatterLambert(batch, count);
    for (std::uint32_t k = 0; k < count; ++k) {
      LambertBatch one = single(batch, k);
      kernels::trace::scatterLambert(one, 1);
      SCOPED_TRACE(testing::Message() << "count " << count << " entry " << k);
      EXPECT_EQ(batch.goesOn[k], one.goesOn[0]);
      for (auto member : {&LambertBatch::pdf, &LambertBatch::wx, &LambertBatch::wy, &LambertBatch::wz, &LambertBatch::ox,
                          &LambertBatch::oy, &LambertBatch::oz}) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>((batch.*member)[k]), std::bit_cast<std::uint32_t>((one.*member)[0]));
      }
    }
  }
}

TEST(LambertScatter, LightSamplesInLanesGiveWhatOneVertexAtATimeGives) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f), coordinate(-50.0f, 50.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Lights below the geometric normal or in its plane, above it but below a shading normal that
  // leans away, colours of zero and not numbers, throughputs that are not numbers; weighed by the
  // power heuristic or not, in full and part-filled eights.
  struct Case {
    bool weighed;
    std::uint32_t count;
  };
  for (const Case c : {Case{true, kLambertBatch}, Case{false, kLambertBatch}, Case{true, 13}, Case{false, 11}}) {
    kernels::trace::LambertLight light;
    light.pdf = 1.0f / (4.0f * 3.14159265f);
    light.radiance[0] = 1.0f, light.radiance[1] = 0.8f, light.radiance[2] = 0.6f;
    light.weighed = c.weighed;
    LambertBatch batch{};
    for (std::uint32_t k = 0; k < kLambertBatch; ++k) {
      const V3 g = unit(random), p{coordinate(random), coordinate(random), coordinate(random)};
      V3 n = k % 3 == 1 ? kernels::trace::normalize(g + unit(random)) : g, d = unit(random);
      if (k % 8 == 2) d = kernels::trace::normalize(V3{g.y, -g.x, 0.0f});
      if (k % 8 == 5) d = g * -1.0f;
      if (k % 8 == 6) n = kernels::trace::normalize(g * 0.2f - d);
      setVertex(batch, k, n, g, p, g, uniform(random), uniform(random));
      const V3 colour = k % 9 == 4 ? V3{} : k % 9 == 7 ? V3{nan, 0.5f, 0.5f} : V3{uniform(random), 0.5f, 0.25f};
      const V3 throughput = k % 10 == 3 ? V3{nan, 1.0f, 1.0f} : V3{uniform(random), uniform(random), 2.0f};
      batch.cr[k] = colour.x, batch.cg[k] = colour.y, batch.cb[k] = colour.z;
      batch.lx[k] = d.x, batch.ly[k] = d.y, batch.lz[k] = d.z;
      batch.tr[k] = throughput.x, batch.tg[k] = throughput.y, batch.tb[k] = throughput.z;
    }
    kernels::trace::scatterLambert(batch, c.count, &light);
    std::uint32_t lit = 0;
    for (std::uint32_t k = 0; k < c.count; ++k) {
      LambertBatch one = single(batch, k);
      kernels::trace::scatterLambert(one, 1, &light);
      SCOPED_TRACE(testing::Message() << "count " << c.count << " entry " << k);
      EXPECT_EQ(batch.lit[k], one.lit[0]);
      lit += batch.lit[k];
      for (auto member : {&LambertBatch::qr, &LambertBatch::qg, &LambertBatch::qb, &LambertBatch::hx, &LambertBatch::hy,
                          &LambertBatch::hz}) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>((batch.*member)[k]), std::bit_cast<std::uint32_t>((one.*member)[0]));
      }
    }
    EXPECT_GT(lit, 0u);
    EXPECT_LT(lit, c.count);
  }
}

TEST(LambertScatter, RaysAreCosineSamplesLeavingFromJustOffTheSurface) {
  // A tilted surface far from the origin: the mean cosine of cosine-weighted directions is 2/3, every
  // direction is unit and above the normal, and the ray starts 1e-4 of the largest coordinate off the
  // point, to the side it leaves through.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const V3 n = kernels::trace::normalize(V3{0.3f, -0.4f, 0.8f}), p{120.0f, -3.0f, 40.0f};
  double cosines = 0;
  int drawn = 0;
  for (int round = 0; round < 400; ++round) {
    LambertBatch batch{};
    for (std::uint32_t k = 0; k < kLambertBatch; ++k) setVertex(batch, k, n, n, p, n, uniform(random), uniform(random));
    kernels::trace::scatterLambert(batch, kLambertBatch);
    for (std::uint32_t k = 0; k < kLambertBatch; ++k) {
      if (!batch.goesOn[k]) continue;
      const V3 w{batch.wx[k], batch.wy[k], batch.wz[k]};
      ASSERT_NEAR(dot(w, w), 1.0, 1e-5);
      ASSERT_GT(dot(w, n), 0.0f);
      ASSERT_NEAR(batch.pdf[k], dot(w, n) / 3.14159265f, 1e-5);
      const V3 o{batch.ox[k], batch.oy[k], batch.oz[k]};
      const V3 off = o - p;
      EXPECT_NEAR(std::sqrt(dot(off, off)), 1e-4 * 120.0, 2e-5);
      EXPECT_GT(dot(off, n), 0.0f);
      cosines += dot(w, n);
      ++drawn;
    }
  }
  ASSERT_GT(drawn, 25000);
  EXPECT_NEAR(cosines / drawn, 2.0 / 3.0, 0.006);
}

}  // namespace lambert_scatter_test
