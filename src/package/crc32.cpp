/*
 * Computes CRC-32 checksums from eight lookup tables, eight bytes per step, and can spread a large
 * buffer over several threads. The parallel path picks a part count, cuts the buffer at multiples
 * of 8, checksums each part on its own and joins the results from left to right. The joining
 * treats "append N zero bytes" as a 32 by 32 bit matrix, so its cost grows with the number of bits
 * in the length and not with the length itself.
 */
#include "package/crc32.h"

#include <array>
#include <bit>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/processor_count.h"

namespace k3pkg {
namespace {
namespace crc32_local {

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// Table 0 holds the effect of one byte, worked out bit by bit.
constexpr Tables makeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
    t[0][i] = c;
  }
  // Entry i of table k is the effect of byte i followed by k zero bytes, derived from table k - 1
  // by pushing one more zero byte through table 0. It therefore needs table 0 complete first.
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  return t;
}

// Computed by the compiler: the tables are constant data, nothing is built at start-up.
constexpr Tables kTables = makeTables();

constexpr std::size_t kParallelThreshold = 0x4000000;  // 64 MiB
constexpr unsigned kMaxParts = 8;

// Reads four bytes as a little-endian number on any host, since the table lookups count on the
// first byte being the lowest. memcpy allows an unaligned p.
std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

using Matrix = std::array<std::uint32_t, 32>;

// Entry i of the matrix is the image of bit i, so the product is the XOR of the entries whose bit
// is set in vec.
std::uint32_t matrixTimes(const Matrix& m, std::uint32_t vec) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; vec != 0; ++i, vec >>= 1)
    if (vec & 1u) sum ^= m[i];
  return sum;
}

// Applies m to each of its own columns, which gives the operator for twice as many zero bits. The
// two arguments must be different objects, because m is still read while square is written.
void crc32MatrixSquare(Matrix& square, const Matrix& m) {
  for (std::size_t r = 0; r < 32; ++r) square[r] = matrixTimes(m, m[r]);
}

bool parallelEnabled() {
  // Read once, on the first call; later changes of the variable have no effect. An unset or empty
  // value leaves the parallel form on.
  static const bool on = [] {
    const auto v = platform::environmentValue("HALVANE_PARALLEL_CRC");
    return !(v && !v->empty() && (*v)[0] == '0');
  }();
  return on;
}

}  // namespace crc32_local
}  // namespace

std::uint32_t crc32Buffer(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t crc = 0xFFFFFFFFu;
  while (size >= 8) {
    // The running checksum affects only the first four bytes. The first byte has seven more behind
    // it in this step, hence table 7; the eighth has none, hence table 0.
    const std::uint32_t lo = crc32_local::load32(p) ^ crc;
    const std::uint32_t hi = crc32_local::load32(p + 4);
    crc = crc32_local::kTables[7][lo & 0xFF] ^ crc32_local::kTables[6][(lo >> 8) & 0xFF] ^ crc32_local::kTables[5][(lo >> 16) & 0xFF] ^
          crc32_local::kTables[4][lo >> 24] ^ crc32_local::kTables[3][hi & 0xFF] ^ crc32_local::kTables[2][(hi >> 8) & 0xFF] ^
          crc32_local::kTables[1][(hi >> 16) & 0xFF] ^ crc32_local::kTables[0][hi >> 24];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) crc = crc32_local::kTables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
  if (lengthB == 0) return crcA;
  crc32_local::Matrix odd{}, even{};
  // Bit 0 drops out and brings in the polynomial; bit n moves to bit n - 1.
  odd[0] = 0xEDB88320u;  // operator for one zero bit
  std::uint32_t row = 1;
  for (std::size_t n = 1; n < 32; ++n, row <<= 1) odd[n] = row;
  crc32_local::crc32MatrixSquare(even, odd);  // two zero bits
  crc32_local::crc32MatrixSquare(odd, even);  // four zero bits
  std::uint32_t result = crcA;
  do {
    // From here each squaring doubles the byte count, and each bit of lengthB decides whether that
    // operator is applied. Length 5 is binary 101: the operators for 1 and 4 bytes are applied,
    // the one for 2 is skipped.
    crc32_local::crc32MatrixSquare(even, odd);  // first pass: one zero byte
    if (lengthB & 1u) result = crc32_local::matrixTimes(even, result);
    lengthB >>= 1;
    if (lengthB == 0) break;
    crc32_local::crc32MatrixSquare(odd, even);
    if (lengthB & 1u) result = crc32_local::matrixTimes(odd, result);
    lengthB >>= 1;
  } while (lengthB != 0);
  return result ^ crcB;
}

unsigned crc32PartCount(std::size_t size, bool parallelOn, unsigned hardwareThreads) {
  // An unknown processor count of 0 is treated as one. For 64 MiB, 12 hardware threads give 8
  // parts, 3 give 3 and 1 gives the serial form.
  const unsigned n = hardwareThreads == 0 ? 1 : hardwareThreads;
  if (!parallelOn || size < crc32_local::kParallelThreshold || n < 2) return 1;
  return n < crc32_local::kMaxParts ? n : crc32_local::kMaxParts;
}

std::uint32_t crc32ParallelWith(const void* data, std::size_t size, bool parallelOn, unsigned hardwareThreads) {
  const unsigned parts = crc32PartCount(size, parallelOn, hardwareThreads);
  if (parts <= 1) return crc32Buffer(data, size);
  const auto* p = static_cast<const unsigned char*>(data);
  std::vector<std::size_t> split(parts + 1);
  const std::size_t step = size / parts;
  // Starts are rounded down to multiples of 8 and the last part takes what is left over. With
  // 67108870 bytes in 3 parts the starts are 0, 22369616 and 44739240, and the last part has
  // 22369630 bytes.
  for (unsigned i = 0; i < parts; ++i) split[i] = (i * step) & ~static_cast<std::size_t>(7);
  split[parts] = size;
  std::vector<std::uint32_t> crcs(parts, 0);
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  try {
    for (unsigned i = 1; i < parts; ++i)
      threads.emplace_back([&, i] { crcs[i] = crc32Buffer(p + split[i], split[i + 1] - split[i]); });
  } catch (...) {
    // Threads already started still use split and crcs, and destroying a joinable std::thread
    // would end the process, so they are joined before the exception goes on.
    for (std::thread& t : threads) t.join();
    throw;
  }
  // The calling thread does the first part itself, so only parts - 1 threads are started.
  crcs[0] = crc32Buffer(p, split[1]);
  for (std::thread& t : threads) t.join();
  std::uint32_t result = crcs[0];
  // The order matters: each step appends the next part to the checksum of everything before it.
  for (unsigned i = 1; i < parts; ++i) {
    const std::size_t length = split[i + 1] - split[i];
    if (length != 0) result = crc32Combine(result, crcs[i], length);
  }
  return result;
}

std::uint32_t crc32Parallel(const void* data, std::size_t size) {
  return crc32ParallelWith(data, size, crc32_local::parallelEnabled(), platform::usableProcessorCount());
}

}  // namespace k3pkg
