#pragma once

// The material cache: materials.bin (head, face table, RGBA8 texture layers) or the progressive
// preview stub materials.preview, the face checksum, the choice of texture storage, the face
// validation, and the surface layers of surface-maps.bin.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "scene/material_records.h"

struct Asset;

// Runs body(begin, end, found) over [0, count): on the calling thread below 1,048,576 items, else
// split over up to 8 threads. Returns the shared flag.
bool parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t, std::atomic<bool>&)>& body);

// The fault of one face record (four words), or nullptr.
const char* faceRecordFault(const std::uint32_t* record, std::uint32_t layerCount, std::uint32_t tag);

// A parallelFor body: sets found at the first bad face of its range.
void faceTableHasError(const std::vector<std::uint32_t>& faceRecords, std::uint32_t layerCount, std::uint32_t tag,
                       std::size_t begin, std::size_t end, std::atomic<bool>& found);

// The RGBA8 word of a records layer's base colour (sRGB red, green, blue; linear alpha).
std::uint32_t fallbackColour(const material_records::Layer& layer);

// Reads the material head, the face table and the texture storage into the asset (the load's
// material steps, the material records included). Returns the face checksum.
struct MaterialCacheHead {
  std::uint32_t faceChecksum = 0;
  std::uint32_t layers = 0;  // N of the head
  std::uint32_t size = 0;    // S of the head
};
MaterialCacheHead loadMaterialCache(Asset& asset, bool loadRecords, std::chrono::steady_clock::time_point& mark);

// Reads surface-maps.bin into the surface settings and texels; n and s are the layer count and
// layer size of the material head.
void loadSurfaceMaps(Asset& asset, std::uint32_t faceChecksum, std::uint32_t n, std::uint32_t s);

// The RGBA8 layers for the scene build when it cannot use the BC texture cache.
void readMaterialPayloads(const Asset& asset, std::vector<std::uint32_t>& albedo, std::vector<std::uint32_t>& surface);
