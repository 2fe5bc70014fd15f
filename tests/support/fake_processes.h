#pragma once

// Replaces the machine's process list for as long as it lives, so that checks for other running
// programs of the product line do not depend on what the machine runs.

#include <optional>
#include <utility>
#include <vector>

#include "platform/processes.h"

namespace testsupport {

class FakeProcessList {
 public:
  // The default: no process at all, so no other instance runs.
  explicit FakeProcessList(std::optional<std::vector<platform::ProcessEntry>> list =
                               std::vector<platform::ProcessEntry>{}) {
    platform::setProcessListerForTesting([list = std::move(list)] { return list; });
  }
  explicit FakeProcessList(std::vector<platform::ProcessEntry> list)
      : FakeProcessList(std::optional<std::vector<platform::ProcessEntry>>(std::move(list))) {}
  ~FakeProcessList() { platform::setProcessListerForTesting({}); }
  FakeProcessList(const FakeProcessList&) = delete;
  FakeProcessList& operator=(const FakeProcessList&) = delete;
};

}  // namespace testsupport
