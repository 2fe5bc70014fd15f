#pragma once

// Sets one tuning switch of a renderer, as another environment would have set it at construction.

#include "renderer/renderer.h"

namespace test_support {

template <typename T, typename V>
void setSwitch(Renderer& renderer, T TuningSwitches::*field, V value) {
  TuningSwitches switches = renderer.tuningSwitches();
  switches.*field = static_cast<T>(value);
  renderer.setTuningSwitches(switches);
}

}  // namespace test_support
