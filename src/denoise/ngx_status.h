#pragma once

// The availability report of the DLSS runtime and its bring-up. No adapter here offers the runtime, so
// the bring-up reports why it is unavailable and brings nothing up.

#include <cstdint>
#include <filesystem>
#include <string>

struct ID3D12Device;

struct NgxStatus {
  bool ok = false;  // the runtime was brought up on the device
  bool rrAvailable = false;
  bool srAvailable = false;
  bool rrNeedsDriver = false;
  std::uint32_t rrMinDriverMajor = 0;
  std::uint32_t rrMinDriverMinor = 0;
  std::int32_t rrInitResult = 0;
  std::int32_t srInitResult = 0;
  std::string rrText;  // "ok" or why Ray Reconstruction is unavailable
  bool fgAvailable = false;
  std::int32_t fgMaxMultiplier = 1;
  std::int32_t fgInitResult = 0;
  std::string fgText;  // "ok" or why frame generation is unavailable (empty when the runtime failed)
};

// Never throws for runtime or adapter failures; the reasons are in the texts.
NgxStatus initNgx(ID3D12Device* device, const std::filesystem::path& dataFolder,
                  const std::filesystem::path& searchFolder, bool logging);
