#pragma once

// One optional kernel family of the trace: its pipelines for the current key, or the note that a file
// is missing.

#include <cstdint>

#include "platform/d3d12/d3d12.h"

struct KernelFamilySlot {
  ComPtr<ID3D12PipelineState> main;
  ComPtr<ID3D12PipelineState> secondMain;  // the fog pass's second main kernel
  ComPtr<ID3D12PipelineState> delta;
  std::int32_t key = INT32_MIN;  // no key takes this value
  bool missing = false;
};
