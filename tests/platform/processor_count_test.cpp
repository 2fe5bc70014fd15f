/*
 * Compares the processor count with the affinity mask, first as found and then narrowed.
 */
#include "platform/processor_count.h"

#include <gtest/gtest.h>

#include "support/affinity.h"

namespace processor_count_test {

namespace {

TEST(UsableProcessorCount, FollowsTheAffinityMaskNotTheMachine) {
  const std::size_t allowed = testsupport::allowedProcessors().size();
  ASSERT_GT(allowed, 0u);
  EXPECT_EQ(platform::usableProcessorCount(), allowed);
  for (std::size_t take : {std::size_t{1}, std::size_t{2}}) {
    if (take > allowed) continue;
    testsupport::NarrowedMask narrowed(take);
    ASSERT_TRUE(narrowed.ok());
    EXPECT_EQ(platform::usableProcessorCount(), take);
  }
  // The narrowed mask has gone out of scope, so a count remembered from inside the loop would fail
  // here.
  EXPECT_EQ(platform::usableProcessorCount(), allowed);
}

}  // namespace

}  // namespace processor_count_test
