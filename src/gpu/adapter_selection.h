#pragma once

// The one adapter the process renders on, chosen once: a hardware adapter with DXR 1.1, named by
// HALVANE_GPU or else the first in high-performance order, with indirect display adapters that mirror
// a listed GPU hidden. The choice is published back as HALVANE_GPU (its LUID text) so that child
// processes and later device creators land on the same GPU.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/trim_whitespace.h"
#include "platform/d3d12/dxgi.h"

namespace gpu {

// One listed adapter.
struct AdapterInfo {
  std::string name;  // the adapter description, UTF-8
  std::uint64_t luid = 0;  // high part in the upper 32 bits
  std::uint64_t dedicatedVideoMemory = 0;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  bool dxr11 = false;
  std::int32_t order = 0;  // index in high-performance order, skipped software adapters counted
  bool indirect = false;   // an indirect display adapter
};

// The outcome of the selection policy.
struct AdapterPick {
  std::int32_t index = -1;  // into the list; -1 none
  std::string source;       // "env", "auto" or "none"
  std::string reason;
};

// The listed adapters and, in the same order, their adapter objects.
struct AdapterList {
  std::vector<AdapterInfo> infos;
  std::vector<ComPtr<IDXGIAdapter1>> adapters;
};

// "luid:HHHHHHHH-LLLLLLLL", upper-case hexadecimal, high part first.
std::string luidText(std::uint64_t luid);
std::uint64_t luidValue(LUID luid);
// The adapter description as UTF-8 (up to its terminating zero).
std::string adapterDescription(const DXGI_ADAPTER_DESC1& desc);
// "luid:<high>-<low>" (each 1 to 16 hexadecimal digits, at most 0xFFFFFFFF) or "0x<64-bit value>",
// in any letter case; nothing for any other text.
std::optional<std::uint64_t> parseAdapterLuid(std::string_view value);

// The list index of the adapter a user value names, or -1 (see the rules in the source).
std::int32_t findAdapter(const std::vector<AdapterInfo>& list, std::string_view value);
// Tries one named source: true and the pick filled when it names an adapter with DXR 1.1; otherwise
// a note on why not is appended to notes (nothing for an empty or "auto" value).
bool matchAdapter(const std::vector<AdapterInfo>& list, std::string_view value, std::string_view source,
                  std::string_view label, std::string& notes, AdapterPick& pick);
// The policy: the adapter named by HALVANE_GPU (its value given here), else the first with DXR 1.1.
AdapterPick choosePolicy(const std::vector<AdapterInfo>& list, std::string_view gpuValue);

// Lists the hardware adapters in high-performance order and hides indirect display adapters that have
// a listed twin (same vendor and device id), unless HALVANE_GPU_INDIRECT begins with "1".
AdapterList skipIndirectAdapters();
// Whether the adapter with this LUID is an indirect display adapter (false when the query fails).
bool isIndirectDisplay(std::uint64_t luid);

// The chosen adapter (null when there is none). The first call makes the choice and logs it.
ComPtr<IDXGIAdapter1> adapterChoice();
// The chosen adapter as IDXGIAdapter3, or null.
ComPtr<IDXGIAdapter3> selectedAdapter3();
// Forgets the choice so that the next call chooses again (tests that change the adapter list).
void resetAdapterChoiceForTesting();

}  // namespace gpu
