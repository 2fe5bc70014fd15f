#pragma once

// Hand-overs of work between threads that the race checker (clang's thread sanitizer, scripts/tsan)
// cannot see by itself: those inside TBB, whose library is not built for the checker. The thread that
// hands work over marks the hand-over (handOver) and the thread that takes it marks that (takeOver),
// on the same address; what the first wrote before it is then seen as written before what the second
// does after. Outside the race checker's build these compile to nothing.

#if defined(HALVANE_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace platform {

inline void handOver([[maybe_unused]] const void* at) {
#if defined(HALVANE_TSAN)
  __tsan_release(const_cast<void*>(at));
#endif
}

inline void takeOver([[maybe_unused]] const void* at) {
#if defined(HALVANE_TSAN)
  __tsan_acquire(const_cast<void*>(at));
#endif
}

// Marks a parallel run's pieces as handed over by the thread that starts the run and back to it when
// the run returns: construct one before the run, call begin() and end() around each piece and joined()
// after the run has returned.
class CheckedJoin {
 public:
  CheckedJoin() { handOver(this); }
  CheckedJoin(const CheckedJoin&) = delete;
  CheckedJoin& operator=(const CheckedJoin&) = delete;
  // At the start of a piece, on the thread that runs it.
  void begin() const { takeOver(this); }
  // At the end of a piece, on the thread that ran it.
  void end() const { handOver(this); }
  // After the run has returned, on the thread that started it.
  void joined() const { takeOver(this); }
};

}  // namespace platform
