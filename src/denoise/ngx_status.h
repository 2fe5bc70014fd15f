#pragma once

// The availability report of DLSS, DLSS Ray Reconstruction and DLSS Frame Generation on a device, the
// bring-up of NGX that produces it, and the text form of NGX result codes.

#include <cstdint>
#include <filesystem>
#include <string>

struct ID3D12Device;

struct NgxStatus {
  bool ok = false;  // NGX was brought up on the device
  bool rrAvailable = false;
  bool srAvailable = false;
  bool rrNeedsDriver = false;
  std::uint32_t rrMinDriverMajor = 0;
  std::uint32_t rrMinDriverMinor = 0;
  std::int32_t rrInitResult = 0;
  std::int32_t srInitResult = 0;
  std::string rrText;  // "ok" or why Ray Reconstruction is unavailable
  bool fgAvailable = false;
  std::int32_t fgMaxMultiplier = 0;  // 1..3 once NGX is up
  std::int32_t fgInitResult = 0;
  std::string fgText;  // "ok" or why frame generation is unavailable (empty when NGX itself failed)
};

// Brings NGX up on the device (once per device; another device's NGX is shut down first) with the data
// folder, the folder NGX looks for its feature modules in (none when empty) and the logging switch.
// Never throws for NGX or adapter failures; the reasons are in the texts.
NgxStatus initNgx(ID3D12Device* device, const std::filesystem::path& dataFolder,
                  const std::filesystem::path& searchFolder, bool logging);
// The current status (all clear while NGX is down).
NgxStatus ngxStatus();

// The name NGX gives the code (empty when it has none) followed by " (0x%08x)" with the code.
std::string ngxResultText(std::uint32_t code);
// The same text in a per-thread buffer that the next call on this thread overwrites.
const char* ngxResultTextC(std::uint32_t code);
