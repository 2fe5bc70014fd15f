#pragma once

// The four GPU tables of a material-records container that the material-record kernels read: slots,
// layers, ops (program headers, then two 16-byte units per op) and parameters, each an array of
// 16-byte units, little-endian.

#include <array>
#include <cstdint>
#include <vector>

namespace material_records {
struct Container;
}

struct MaterialRecordTables {
  std::vector<std::uint8_t> slots;   // 64 bytes per slot; one zero record without slots
  std::vector<std::uint8_t> layers;  // 128 bytes per layer
  std::vector<std::uint8_t> ops;     // 16 bytes per program, then 32 per op; one zero unit when both are empty
  std::vector<std::uint8_t> params;  // 16 bytes per parameter; one zero unit without parameters
};

// Record 0's word 10 always gets bit 31, and bit 30 while emission maps are on.
MaterialRecordTables packMaterialRecordTables(const material_records::Container& container, bool emissionMaps);

// HALVANE_EMISSION_MAPS, read once per process: off when its value (at most 7 characters) begins with
// "0", else on.
bool emissionMapsEnabled();
