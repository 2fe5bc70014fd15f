#pragma once

// Faults of our NGX runtime for tests: the next calls of an entry point fail with a given result, as a
// driver that refuses them would.

#include "platform/vendor/ngx/ngx.h"

namespace platform::ngx {

enum class Operation { createFeature, evaluateFeature };

// The next count calls of the operation fail with the result (count below 0: every call; 0: none).
void failForTesting(Operation operation, NVSDK_NGX_Result result, int count);

}  // namespace platform::ngx
