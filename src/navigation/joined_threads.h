#pragma once

// Work split over a few threads that are all joined before the caller goes on, with failures carried
// back to the caller.

#include <exception>
#include <thread>
#include <vector>

namespace walk {

// Runs body(k) for k = 1 to count - 1 on threads of their own and body(0) on the calling thread, joins
// every thread that started, then rethrows the first failure: a thread that could not start, else the
// first body (in k order) that threw. When a thread cannot start, no further one is started and
// body(0) is not run.
template <typename Body>
void runJoined(unsigned count, Body&& body) {
  std::vector<std::exception_ptr> failures(count == 0 ? 1 : count);
  std::vector<std::thread> threads;
  threads.reserve(failures.size());
  std::exception_ptr startFailure;
  for (unsigned k = 1; k < count; ++k) {
    try {
      threads.emplace_back([&body, &failures, k] {
        try {
          body(k);
        } catch (...) {
          failures[k] = std::current_exception();
        }
      });
    } catch (...) {
      startFailure = std::current_exception();
      break;
    }
  }
  if (!startFailure) {
    try {
      body(0u);
    } catch (...) {
      failures[0] = std::current_exception();
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (startFailure) std::rethrow_exception(startFailure);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace walk
