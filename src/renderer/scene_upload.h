#pragma once

// Helpers of the scene build's uploads: the parallel copy into mapped upload memory, the all-zero test
// of a large array, the texture chunk word, and the sizes of the piecewise upload of large arrays.

#include <cstdint>
#include <functional>

// Arrays of this size or more go up in pieces of this size through one reused upload buffer.
inline constexpr std::uint64_t kScenePieceBytes = 0x10000000;  // 256 MiB
// An all-zero array is filled from one zeroed upload buffer of this size.
inline constexpr std::uint64_t kSceneZeroPieceBytes = 0x4000000;  // 64 MiB
// Copies of this size or more use several threads.
inline constexpr std::uint64_t kParallelCopyMinimum = 0x1000000;  // 16 MiB

// The number of threads a copy of bytes uses on a machine with hardwareThreads threads: 1 below
// 16 MiB, else min(hardwareThreads, 4) and at least 1.
unsigned parallelCopyThreads(std::uint64_t bytes, unsigned hardwareThreads);

// Copies bytes from source to destination; returns when every copying thread has joined. The range is
// split at multiples of 64 bytes.
void parallelCopy(void* destination, const void* source, std::uint64_t bytes);

// True when any byte of the range is not zero. Up to 8 threads, each stopping as soon as one of them
// has found a non-zero byte.
bool anyNonZeroByte(const void* data, std::uint64_t bytes);

// Word 3 of texture-table record 0: 0 while each set fits one array, else the surface array count in
// bits 8..15 and the albedo array count in bits 0..7 (each at least 1, modulo 256).
std::uint32_t textureChunkWord(std::uint32_t albedoArrays, std::uint32_t surfaceArrays);

// HALVANE_UPLOAD_REUSE, read once per process: "0" turns the reused upload pieces off.
bool uploadReuseEnabled();

// The sizes of the piecewise upload (tests shrink them).
struct ScenePieceLimits {
  std::uint64_t piece = kScenePieceBytes;
  std::uint64_t zeroPiece = kSceneZeroPieceBytes;
};

// What a scene array upload does, step by step, for tests that watch it.
struct ScenePieceEvent {
  enum Kind {
    staged,           // one staged upload of the whole array
    zeroPieceMade,    // the zeroed upload buffer was made
    uploadPieceMade,  // an upload buffer for pieces was made
    pieceCopy,        // a copy into the destination was recorded
    submit,           // the recorded work was submitted and waited for
  };
  Kind kind;
  std::uint64_t offset = 0;  // staged, pieceCopy: the destination offset
  std::uint64_t bytes = 0;   // the bytes of the array, buffer or copy
};
using ScenePieceObserver = std::function<void(const ScenePieceEvent&)>;
// Replaces the observer of the calling process (empty: none).
void setScenePieceObserver(ScenePieceObserver observer);
void notifyScenePiece(const ScenePieceEvent& event);
