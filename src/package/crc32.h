#pragma once

// CRC-32 of ZIP and zlib (reflected polynomial 0xEDB88320), slicing by 8, and a parallel form for
// large buffers that splits the range over threads and combines the partial checksums.

#include <cstddef>
#include <cstdint>

namespace k3pkg {

std::uint32_t crc32Buffer(const void* data, std::size_t size);

// Same value as crc32Buffer; ranges of 64 MiB or more use up to 8 threads unless
// HALVANE_PARALLEL_CRC starts with "0".
std::uint32_t crc32Parallel(const void* data, std::size_t size);

// The parallel form with the decision inputs given: for tests.
std::uint32_t crc32ParallelWith(const void* data, std::size_t size, bool parallelOn, unsigned hardwareThreads);

// The checksum of A followed by B, from crc(A), crc(B) and the length of B.
std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB);

// Number of parts crc32ParallelWith splits a range into (1 means serial).
unsigned crc32PartCount(std::size_t size, bool parallelOn, unsigned hardwareThreads);

}  // namespace k3pkg
