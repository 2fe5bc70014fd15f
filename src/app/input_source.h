#pragma once

// A producer of input actions, polled once per turn of the main loop.

#include <vector>

#include "app/input_action.h"

namespace player {

class InputSource {
 public:
  virtual ~InputSource() = default;
  // The source's static name ("local", "script").
  virtual const char* name() const = 0;
  // Appends the actions due in this turn, whose time step is dt seconds.
  virtual void poll(double dt, std::vector<InputAction>& out) = 0;
  virtual bool isScripted() const = 0;
};

}  // namespace player
