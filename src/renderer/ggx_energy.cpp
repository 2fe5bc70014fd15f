/*
 * Decides from the packed material words whether a scene needs the GGX energy table, and reads
 * that table from disk with strict checks. The loader goes through header, payload, length,
 * checksum and texel values in that order, and hands out the halves only when all of them pass.
 * The public entry turns each standard exception of the inner reader into a player files error
 * with the same message.
 */
#include "renderer/ggx_energy.h"

#include <stdexcept>

#include "gpu/failure.h"
#include "package/crc32.h"
#include "scene/load_stage.h"
#include "scene/scene_file_stream.h"

namespace {
namespace ggx_energy_local {

constexpr std::size_t kMaterialRecordWords = 28;

// A half whose five exponent bits are all set is an infinity or a NaN.
bool finiteHalf(std::uint16_t h) { return (h & 0x7C00u) != 0x7C00u; }
// Within [0, 1] for a finite half: +0 up to 0x3C00, or a negative zero.
bool unitHalf(std::uint16_t h) { return h <= 0x3C00u || h == 0x8000u; }
// Zero is excluded, and negative halves fail too because their sign bit makes them larger than
// 0x3C00.
bool positiveUnitHalf(std::uint16_t h) { return h != 0 && h <= 0x3C00u; }

}  // namespace ggx_energy_local
}  // namespace

bool materialsNeedGgxTable(const std::vector<std::uint32_t>& materialWords) {
  // The division drops an incomplete last record, so word 24 of each visited record is in range.
  const std::size_t records = materialWords.size() / ggx_energy_local::kMaterialRecordWords;
  for (std::size_t i = 0; i < records; ++i) {
    if (materialWords[i * ggx_energy_local::kMaterialRecordWords + 24] & (1u << 5)) return true;
  }
  return false;
}

namespace {
namespace ggx_energy_local {

std::vector<std::uint16_t> readTable(const std::filesystem::path& file) {
  SceneFileStream stream(file);
  if (!stream.isOpen()) throw std::runtime_error("GGX energy table is required by this material cache");
  LoadStage stage(file, "the GGX energy table");
  std::uint32_t header[4] = {};
  readFourByteArray(stream, header, 4);
  if (header[0] != kGgxTableMagic || header[1] != kGgxTableSize || header[2] != kGgxTableChannels) {
    throw std::runtime_error("Invalid GGX energy table header");
  }
  std::vector<std::uint16_t> halfs(kGgxTableHalfs);
  readByteArray(stream, halfs.data(), halfs.size() * sizeof(std::uint16_t));
  // Leftover bytes fail here even when the data itself matches its checksum.
  if (!stream.atEnd() || k3pkg::crc32Parallel(halfs.data(), halfs.size() * sizeof(std::uint16_t)) != header[3]) {
    throw std::runtime_error("Invalid GGX energy table checksum or length");
  }
  stage.end();
  // A matching checksum only proves the bytes are unchanged, so each texel is still checked: R in
  // 0..1, G above 0 and up to 1, B exactly +0, A exactly 1.
  for (std::size_t t = 0; t < halfs.size(); t += 4) {
    const std::uint16_t r = halfs[t], g = halfs[t + 1], b = halfs[t + 2], a = halfs[t + 3];
    if (!finiteHalf(r) || !unitHalf(r) || !finiteHalf(g) || !positiveUnitHalf(g) || b != 0x0000u || a != 0x3C00u) {
      throw std::runtime_error("Invalid GGX energy table values");
    }
  }
  return halfs;
}

}  // namespace ggx_energy_local
}  // namespace

// The table is a file of the kernel folder: whatever is wrong with it is the installation's fault.
std::vector<std::uint16_t> readGgxEnergyTable(const std::filesystem::path& file) {
  try {
    return ggx_energy_local::readTable(file);
  } catch (const std::exception& e) {
    throw gpu::PlayerFilesError(e.what());
  }
}
