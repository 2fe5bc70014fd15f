#pragma once

// A waitable timer beside the events of com.h: set to a due time relative to now on the program's
// clock (platform/clock.h), signalled once that time has come. With a test clock installed, a wait that
// the event does not end lets the remaining time pass on that clock, as the events' waits do.

#include <cstdint>

#include "platform/d3d12/com.h"

struct HalvaneWaitableTimer;

namespace platform {

using TimerHandle = HalvaneWaitableTimer*;

// A timer, not set. highResolution: the wait ends within microseconds of the due time (the last part
// of the wait is watched rather than slept).
TimerHandle createWaitableTimer(bool highResolution);
// Sets the timer to fire after the time given in units of 100 ns (0 or less: at once); replaces a
// previous setting.
void setWaitableTimer(TimerHandle timer, std::int64_t dueIn100ns);
void cancelWaitableTimer(TimerHandle timer);
// Waits until the set timer fires: WAIT_OBJECT_0, or WAIT_FAILED for a timer that is not set.
std::uint32_t waitForTimer(TimerHandle timer);
// Waits until the set timer fires (WAIT_OBJECT_0) or the event is signalled (WAIT_OBJECT_0 + 1; an
// automatic-reset event is taken); the event is looked at first. WAIT_FAILED without a timer or event.
std::uint32_t waitForTimerOrEvent(TimerHandle timer, HANDLE event);
void closeWaitableTimer(TimerHandle timer);

}  // namespace platform
