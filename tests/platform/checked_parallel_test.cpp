#include "platform/checked_parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/partitioner.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace checked_parallel_test {

namespace {

// Plain (not atomic) writes on both sides of the loops: the race checker's build (scripts/tsan) runs these
// too, and reports them unless the loops hand the work over and back.

TEST(CheckedParallel, EveryIndexRunsOnceAndWhatItWroteIsThereAfterTheLoop) {
  const std::vector<std::uint32_t> input(20000, 3);
  std::vector<std::uint32_t> output(input.size(), 0);
  platform::parallelFor(std::size_t{0}, input.size(), [&](std::size_t i) { output[i] += input[i]; });
  EXPECT_EQ(std::count(output.begin(), output.end(), 3u), static_cast<std::ptrdiff_t>(output.size()));
}

TEST(CheckedParallel, PiecesOfARangeCoverItOnceWithThePartitionerGiven) {
  std::vector<std::uint32_t> visits(5000, 0);
  platform::parallelForRange(
      tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(visits.size()), 16),
      [&](const tbb::blocked_range<std::uint32_t>& piece) {
        for (std::uint32_t i = piece.begin(); i != piece.end(); ++i) ++visits[i];
      },
      tbb::simple_partitioner());
  EXPECT_EQ(std::count(visits.begin(), visits.end(), 1u), static_cast<std::ptrdiff_t>(visits.size()));
}

TEST(CheckedParallel, InvokeRunsEachFunctionOnce) {
  int first = 0, second = 0, third = 0;
  platform::parallelInvoke([&] { ++first; }, [&] { ++second; }, [&] { ++third; });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(third, 1);
}

}  // namespace

}  // namespace checked_parallel_test
