#pragma once

// The GGX energy table file of the kernel folder, "ggx-energy.bin": a 16-byte header (magic "GGE1",
// size 64, channel count 4, CRC-32 of the data) and 64 x 64 texels of four half floats, read strictly.
// What the texels mean to the kernels is fixed in kernels/ggx_energy_table.h.

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

inline constexpr std::uint32_t kGgxTableMagic = 0x31454747u;  // "GGE1"
inline constexpr std::uint32_t kGgxTableSize = 64;
inline constexpr std::uint32_t kGgxTableChannels = 4;
inline constexpr std::size_t kGgxTableHalfs = std::size_t{kGgxTableSize} * kGgxTableSize * kGgxTableChannels;
// The texel bound when the scene does not use the table (R 0, G 1, B 0, A 1); the kernels then take
// their compiled-in copy of the table.
inline constexpr std::array<std::uint16_t, 4> kGgxDefaultTexel = {0x0000, 0x3C00, 0x0000, 0x3C00};

// True when a whole 28-word material record has bit 5 of its word 24 set.
bool materialsNeedGgxTable(const std::vector<std::uint32_t>& materialWords);

// The 16,384 halves of the table file. Throws "GGX energy table is required by this material cache"
// when it cannot be opened, "Invalid GGX energy table header", "Invalid GGX energy table checksum or
// length", "Invalid GGX energy table values", and the scene-file error of a short file.
std::vector<std::uint16_t> readGgxEnergyTable(const std::filesystem::path& file);
