#pragma once

// TBB's parallel loops with their hand-overs marked for the race checker (platform/race_checker.h):
// what the calling thread wrote before the loop is seen by every piece, and what the pieces wrote is
// seen by the calling thread after it. The same loops as tbb::parallel_for.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <array>
#include <cstddef>
#include <functional>
#include <utility>

#include "platform/race_checker.h"

namespace platform {

// body(piece) over the pieces of a range (a tbb::blocked_range), cut by the partitioner given if any. TBB
// copies the loop's function object into each piece's task, so a piece reads only its own copy before
// it marks its start.
template <typename Range, typename Body, typename... Partitioner>
void parallelForRange(const Range& range, const Body& body, Partitioner&&... partitioner) {
  const CheckedJoin join;
  tbb::parallel_for(
      range,
      [&](const Range& piece) {
        join.begin();
        body(piece);
        join.end();
      },
      std::forward<Partitioner>(partitioner)...);
  join.joined();
}

// body(i) for every i of [begin, end), in parallel, cut by the partitioner given if any. The same loop as
// tbb::parallel_for(begin, end, body), which hands its pieces a reference to the caller's function object
// instead: a piece would read it before it could mark its start.
template <typename Index, typename Body, typename... Partitioner>
void parallelFor(Index begin, Index end, const Body& body, Partitioner&&... partitioner) {
  parallelForRange(
      tbb::blocked_range<Index>(begin, end),
      [&body](const tbb::blocked_range<Index>& piece) {
        for (Index i = piece.begin(); i != piece.end(); ++i) body(i);
      },
      std::forward<Partitioner>(partitioner)...);
}

// Runs the functions in parallel: as pieces of a parallel loop, which TBB copies into its own tasks
// (tbb::parallel_invoke would read our wrappers of them before a piece could mark its start).
template <typename... Functions>
void parallelInvoke(const Functions&... functions) {
  const std::array<std::function<void()>, sizeof...(Functions)> pieces{std::function<void()>(std::cref(functions))...};
  parallelFor(std::size_t{0}, pieces.size(), [&](std::size_t i) { pieces[i](); });
}

}  // namespace platform
