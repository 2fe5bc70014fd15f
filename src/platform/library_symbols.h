#pragma once

#include <dlfcn.h>

#include <span>

namespace platform {

// Points `function` at the symbol `name` of the first of the loaded libraries `handles` that has it;
// false, leaving `function` as it was, when none has it.
template <typename Function>
bool bindSymbol(std::span<void* const> handles, Function*& function, const char* name) {
  for (void* handle : handles) {
    if (void* symbol = dlsym(handle, name)) {
      function = reinterpret_cast<Function*>(symbol);
      return true;
    }
  }
  return false;
}

}  // namespace platform
