#pragma once

// Input of the local user: the actions that the window hands over (its shortcuts and controls, with
// the source "ui"), released at the next poll of the main loop.

#include <mutex>
#include <vector>

#include "app/input_source.h"

namespace player {

class LocalInputSource : public InputSource {
 public:
  const char* name() const override { return "local"; }
  void poll(double dt, std::vector<InputAction>& out) override;
  bool isScripted() const override { return false; }

  // Queues an action of the window for the next poll.
  void pushUiAction(const InputAction& action);

 private:
  std::mutex mutex_;
  std::vector<InputAction> pending_;
};

}  // namespace player
