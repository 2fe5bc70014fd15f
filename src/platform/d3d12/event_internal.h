#pragma once

// Reference counting of events, for fences that hold an event until it has been signalled.

#include "platform/d3d12/com.h"

namespace platform::cpu_device {

void retainEvent(HANDLE event);
void releaseEvent(HANDLE event);

}  // namespace platform::cpu_device
