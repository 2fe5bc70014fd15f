#include "app/local_input_source.h"

namespace player {

void LocalInputSource::poll(double, std::vector<InputAction>& out) {
  std::lock_guard lock(mutex_);
  out.insert(out.end(), pending_.begin(), pending_.end());
  pending_.clear();
}

void LocalInputSource::pushUiAction(const InputAction& action) {
  std::lock_guard lock(mutex_);
  pending_.push_back(action);
}

}  // namespace player
