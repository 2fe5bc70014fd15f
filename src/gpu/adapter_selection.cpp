/*
 * Picks the graphics adapter for the process and remembers it. The first adapterChoice call lists
 * the hardware adapters, applies the HALVANE_GPU value or else takes the first one with DXR 1.1,
 * logs the outcome and writes the LUID back to the environment; later calls return the stored
 * adapter. One mutex guards that stored state. The lists of adapter facts and adapter objects run
 * in parallel, so an index found by the matching rules serves both.
 */
#include "gpu/adapter_selection.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "gpu/diagnostics.h"
#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/kernel_adapter.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace gpu {
namespace {
namespace adapter_selection_local {

constexpr std::string_view kAutoReason = "auto: first DXR 1.1 GPU in Windows high-performance order";
constexpr std::string_view kNoneReason = "no hardware GPU with DXR 1.1";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// True for an empty text as well, so callers rule that out first.
bool allDigits(std::string_view text) { return std::all_of(text.begin(), text.end(), isDigit); }

bool isAuto(std::string_view value) {
  const std::string trimmed = trimWhitespace(value);
  return trimmed.empty() || platform::asciiFold(trimmed) == "auto";
}

// 1 to 16 hexadecimal digits, either case.
std::optional<std::uint64_t> parseHex64(std::string_view text) {
  // Sixteen digits fill 64 bits exactly, so the shifts below never push a digit out.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // Each digit moves the earlier ones up four bits: "1f" gives 1, then 16 + 15 = 31.
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Whole mebibytes, the rest dropped: 8,589,934,592 bytes give "8192".
std::string mebibytes(std::uint64_t bytes) { return platform::formatUInt(bytes >> 20); }

// A device on the adapter at feature level 12_0 reports raytracing tier 1.1 or above.
bool supportsDxr11(IDXGIAdapter1* adapter) {
  // Comes before the device is created, because D3D12 removes devices that already exist when its
  // debug layer is turned on.
  enableDebugLayer();
  ComPtr<ID3D12Device> device;
  // The device serves only this query and is released on return.
  if (FAILED(D3D12CreateDevice(adapter, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.ReleaseAndGetAddressOf()))) ||
      !device)
    return false;
  D3D12_FEATURE_DATA_D3D12_OPTIONS5 options{};
  return SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS5, &options, sizeof(options))) &&
         options.RaytracingTier >= D3D12_RAYTRACING_TIER_1_1;
}

// The process-wide choice, made once.
struct Choice {
  // Guards all the fields below; adapterChoice and the reset hold it while they touch them.
  std::mutex mutex;
  bool made = false;
  ComPtr<IDXGIAdapter1> adapter;
  std::string name;
  std::uint64_t luid = 0;
  std::uint64_t dedicatedVideoMemory = 0;
  std::string source;
  std::string reason;
  AdapterList list;
  // Index into list, or -1 when the policy found no fit, even if adapter holds a fallback.
  std::int32_t index = -1;
};

Choice& choice() {
  // With no destructor run at exit, code that runs late in shutdown can still lock the mutex and
  // read the choice.
  static Choice* c = new Choice;  // lives until the process ends
  return *c;
}

// Without listed adapters: adapter 0 in high-performance order, whatever it is.
void takeFirstUnfiltered(Choice& c) {
  // The choice is written only after every call has succeeded; an early return leaves the adapter
  // null, the name empty and the LUID 0.
  ComPtr<IDXGIFactory6> factory;
  if (FAILED(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.ReleaseAndGetAddressOf()))) || !factory) return;
  ComPtr<IDXGIAdapter1> adapter;
  if (FAILED(factory->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
                                                 IID_PPV_ARGS(adapter.ReleaseAndGetAddressOf()))) ||
      !adapter)
    return;
  DXGI_ADAPTER_DESC1 desc{};
  if (FAILED(adapter->GetDesc1(&desc))) return;
  c.adapter = adapter;
  c.name = adapterDescription(desc);
  c.luid = luidValue(desc.AdapterLuid);
  c.dedicatedVideoMemory = desc.DedicatedVideoMemory;
}

// Runs with the mutex of the choice held, so nothing called from here may ask for adapterChoice:
// the mutex is not recursive and the thread would wait for itself.
void enumerateAdapters(Choice& c) {
  c.list = skipIndirectAdapters();
  const AdapterPick pick = choosePolicy(c.list.infos, platform::environmentString("HALVANE_GPU", 256));
  c.source = pick.source;
  c.reason = pick.reason;
  c.index = pick.index;

  const std::vector<AdapterInfo>& infos = c.list.infos;
  if (!infos.empty()) {
    // Without a fit adapter the first listed one is taken; the requirements check says what it lacks.
    const std::size_t i = pick.index >= 0 ? static_cast<std::size_t>(pick.index) : 0;
    // Both vectors have the same length and order, so one index reads the object and its facts.
    c.adapter = c.list.adapters[i];
    c.name = infos[i].name;
    c.luid = infos[i].luid;
    c.dedicatedVideoMemory = infos[i].dedicatedVideoMemory;
  } else {
    takeFirstUnfiltered(c);
  }

  for (std::size_t i = 0; i < infos.size(); ++i) {
    const AdapterInfo& a = infos[i];
    platform::writeLogLine("GPU ADAPTER " + platform::formatUInt(i) + " " + platform::logSafe(trimWhitespace(a.name)) +
                           " " + luidText(a.luid) + " vram_mb=" + mebibytes(a.dedicatedVideoMemory) +
                           " dxr11=" + (a.dxr11 ? "1" : "0") + " order=" + platform::formatInt(a.order) +
                           (a.indirect ? " indirect=1" : ""));
  }
  // Written even when no adapter was found; the name is then empty and the LUID 0, and the reason
  // still tells why.
  platform::writeLogLine("GPU SELECT " + platform::logSafe(trimWhitespace(c.name)) + " " + luidText(c.luid) +
                         " vram_mb=" + mebibytes(c.dedicatedVideoMemory) + " source=" + c.source + " reason=\"" +
                         platform::logSafe(c.reason) + "\"");

  // Every later reader of HALVANE_GPU, child processes included, gets exactly this adapter.
  if (pick.index >= 0) platform::setEnvironment("HALVANE_GPU", luidText(c.luid));
}

}  // namespace adapter_selection_local
}  // namespace

// Zero-padded halves give one fixed-width form that parseAdapterLuid reads back: 0xC3A5 becomes
// "luid:00000000-0000C3A5".
std::string luidText(std::uint64_t luid) {
  return "luid:" + platform::formatHex(luid >> 32, 8, true) + "-" + platform::formatHex(luid & 0xFFFFFFFFu, 8, true);
}

// The scan also stops at the end of the array, so a description without a terminator is not read
// past its storage.
std::string adapterDescription(const DXGI_ADAPTER_DESC1& desc) {
  std::size_t n = 0;
  while (n < std::size(desc.Description) && desc.Description[n] != u'\0') ++n;
  return platform::utf16ToUtf8(std::u16string_view(desc.Description, n));
}

// The high part goes to the upper 32 bits: high 1 and low 0x2A give 0x10000002A. isIndirectDisplay
// splits the value the same way.
std::uint64_t luidValue(LUID luid) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
}

// Does not trim, so surrounding spaces make the text no LUID; findAdapter trims before it calls.
std::optional<std::uint64_t> parseAdapterLuid(std::string_view value) {
  const std::string v = platform::asciiFold(value);
  constexpr std::string_view prefix = "luid:";
  if (v.size() > prefix.size() && v.starts_with(prefix)) {
    // Only the first dash separates the halves; a second one lands in the low half and fails there
    // as a non-digit.
    const std::size_t dash = v.find('-', prefix.size());
    if (dash == std::string::npos) return std::nullopt;
    const std::optional<std::uint64_t> high = adapter_selection_local::parseHex64(std::string_view(v).substr(prefix.size(), dash - prefix.size()));
    const std::optional<std::uint64_t> low = adapter_selection_local::parseHex64(std::string_view(v).substr(dash + 1));
    // parseHex64 accepts up to 64 bits, but a half above 32 bits would run into the other half or
    // lose its top digits.
    if (!high || !low || *high > 0xFFFFFFFFu || *low > 0xFFFFFFFFu) return std::nullopt;
    return (*high << 32) | *low;
  }
  if (v.starts_with("0x")) return adapter_selection_local::parseHex64(std::string_view(v).substr(2));
  return std::nullopt;
}

// The rules, in order: "auto" or nothing names none; 1 to 3 digits are a list index when in range;
// a LUID text names the adapter with that LUID and nothing else; "name#n" the n-th adapter of that
// name; then the exact name, then the first name that contains the value (letter case ignored).
std::int32_t findAdapter(const std::vector<AdapterInfo>& list, std::string_view value) {
  const std::string v = trimWhitespace(value);
  if (adapter_selection_local::isAuto(v)) return -1;
  // Longer numbers such as "1234" are left to the name search, since they may be part of an
  // adapter name. A short number beyond the list, such as "7" with two adapters, goes on to the
  // later rules too.
  if (v.size() <= 3 && adapter_selection_local::allDigits(v)) {
    std::uint64_t n = 0;
    if (platform::parseUInt(v, n) && n < list.size()) return static_cast<std::int32_t>(n);
  }
  if (const std::optional<std::uint64_t> luid = parseAdapterLuid(v)) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].luid == *luid) return static_cast<std::int32_t>(i);
    }
    // No fall-through to the names: a LUID that is not listed must not select some other adapter
    // by chance.
    return -1;
  }
  const std::string l = platform::asciiFold(v);
  const std::size_t hash = l.find('#');
  if (hash != std::string::npos) {
    const std::string_view digits = std::string_view(l).substr(hash + 1);
    // Text after the hash that is not a number makes the whole value an ordinary name.
    if (!digits.empty() && adapter_selection_local::allDigits(digits)) {
      std::uint64_t n = 0;
      if (!platform::parseUInt(digits, n)) n = UINT64_MAX;  // more adapters than any list holds
      const std::string base = trimWhitespace(std::string_view(l).substr(0, hash));
      std::uint64_t seen = 0;
      for (std::size_t i = 0; i < list.size(); ++i) {
        // The counter advances only on a name match, so with names A, B, A the value "a#2" gives
        // index 2. Counting starts at 1, so "a#0" matches nothing here and goes on to the plain
        // name rules.
        if (platform::asciiFold(trimWhitespace(list[i].name)) == base && ++seen == n) return static_cast<std::int32_t>(i);
      }
    }
  }
  // The exact pass covers the whole list before any partial match is tried, so a name that is also
  // part of an earlier, longer name still finds its own adapter.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (platform::asciiFold(trimWhitespace(list[i].name)) == l) return static_cast<std::int32_t>(i);
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The searched text cannot be empty here, which would match every name, because isAuto has
    // already taken that case.
    if (platform::asciiFold(list[i].name).find(l) != std::string::npos) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// On a refusal the pick stays untouched and only the notes grow, so the caller can try its next
// source with the same two objects.
bool matchAdapter(const std::vector<AdapterInfo>& list, std::string_view value, std::string_view source,
                  std::string_view label, std::string& notes, AdapterPick& pick) {
  if (adapter_selection_local::isAuto(value)) return false;
  const std::string named = std::string(label) + " '" + std::string(value) + "'";
  const std::int32_t i = findAdapter(list, value);
  if (i < 0) {
    notes += named + " matches no GPU; ";
    return false;
  }
  // A named adapter that cannot do DXR 1.1 is refused rather than forced, and the policy goes on
  // to its automatic choice.
  if (!list[static_cast<std::size_t>(i)].dxr11) {
    notes += named + " is " + list[static_cast<std::size_t>(i)].name + " without DXR 1.1; ";
    return false;
  }
  pick.index = i;
  pick.source = std::string(source);
  // Notes from refused sources come first, so the logged reason shows the whole path to the
  // choice.
  pick.reason = notes + named;
  return true;
}

// Works on the given list and value alone, without touching devices or the environment. With value
// "7", two adapters and no name containing 7, the reason begins "HALVANE_GPU '7' matches no GPU;
// auto:".
AdapterPick choosePolicy(const std::vector<AdapterInfo>& list, std::string_view gpuValue) {
  std::string notes;
  AdapterPick pick;
  if (matchAdapter(list, gpuValue, "env", "HALVANE_GPU", notes, pick)) return pick;
  // The list is in high-performance order, so the first fit is also the most preferred one.
  const auto fit = std::find_if(list.begin(), list.end(), [](const AdapterInfo& a) { return a.dxr11; });
  if (fit != list.end()) {
    pick.index = static_cast<std::int32_t>(fit - list.begin());
    pick.source = "auto";
    pick.reason = notes + std::string(adapter_selection_local::kAutoReason);
  } else {
    pick.index = -1;
    pick.source = "none";
    pick.reason = notes + std::string(adapter_selection_local::kNoneReason);
  }
  return pick;
}

// Works in two passes, because an indirect adapter may come before its physical twin: all hardware
// adapters are gathered first, then the twins are filtered out. Without a DXGI factory the list is
// empty.
AdapterList skipIndirectAdapters() {
  AdapterList all;
  ComPtr<IDXGIFactory6> factory;
  if (FAILED(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.ReleaseAndGetAddressOf()))) || !factory) return all;
  for (UINT i = 0;; ++i) {
    ComPtr<IDXGIAdapter1> adapter;
    const HRESULT hr = factory->EnumAdapterByGpuPreference(i, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
                                                           IID_PPV_ARGS(adapter.ReleaseAndGetAddressOf()));
    // Not found ends the list; any other failure ends it too, rather than asking for ever.
    if (FAILED(hr) || !adapter) break;
    DXGI_ADAPTER_DESC1 desc{};
    // An adapter that cannot be described is skipped like a software one, but its index still
    // counts in order.
    if (FAILED(adapter->GetDesc1(&desc)) || (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE)) continue;
    AdapterInfo info;
    info.name = adapterDescription(desc);
    info.luid = luidValue(desc.AdapterLuid);
    info.dedicatedVideoMemory = desc.DedicatedVideoMemory;
    info.vendorId = desc.VendorId;
    info.deviceId = desc.DeviceId;
    info.order = static_cast<std::int32_t>(i);
    info.indirect = isIndirectDisplay(info.luid);
    // Creates a device on each hardware adapter, which makes listing costly; adapterChoice does it
    // once and keeps the result.
    info.dxr11 = adapter_selection_local::supportsDxr11(adapter.Get());
    // Facts and object are added together, which keeps the two vectors parallel.
    all.infos.push_back(std::move(info));
    all.adapters.push_back(adapter);
  }

  const std::optional<std::string> keep = platform::environmentValue("HALVANE_GPU_INDIRECT");
  if (keep && !keep->empty() && (*keep)[0] == '1') return all;

  const auto hasPhysicalTwin = [&all](const AdapterInfo& a) {
    return std::any_of(all.infos.begin(), all.infos.end(), [&a](const AdapterInfo& b) {
      // The twin must itself be physical, so two indirect adapters with the same ids do not hide
      // each other and both stay listed.
      return !b.indirect && b.vendorId == a.vendorId && b.deviceId == a.deviceId;
    });
  };
  AdapterList listed;
  for (std::size_t i = 0; i < all.infos.size(); ++i) {
    const AdapterInfo& a = all.infos[i];
    if (a.indirect && hasPhysicalTwin(a)) {
      platform::writeLogLine("GPU ADAPTER skipped " + platform::logSafe(trimWhitespace(a.name)) + " " + luidText(a.luid) +
                             " (indirect display adapter; the GPU itself is listed)");
      continue;
    }
    // Copied, not moved: the twin search for later entries still reads the ids of this one.
    listed.infos.push_back(a);
    listed.adapters.push_back(all.adapters[i]);
  }
  return listed;
}

bool isIndirectDisplay(std::uint64_t luid) {
  D3DKMT_OPENADAPTERFROMLUID open{};
  open.AdapterLuid.LowPart = static_cast<std::uint32_t>(luid);
  open.AdapterLuid.HighPart = static_cast<std::int32_t>(luid >> 32);
  // These calls return an NTSTATUS, where a negative value is a failure. Nothing has been opened
  // then, so there is nothing to close.
  if (D3DKMTOpenAdapterFromLuid(&open) < 0) return false;
  D3DKMT_ADAPTERTYPE type{};
  D3DKMT_QUERYADAPTERINFO query{};
  query.hAdapter = open.hAdapter;
  query.Type = KMTQAITYPE_ADAPTERTYPE;
  query.pPrivateDriverData = &type;
  query.PrivateDriverDataSize = sizeof(type);
  // The answer is kept in a local so that the handle is closed whether or not the query succeeded.
  const bool indirect = D3DKMTQueryAdapterInfo(&query) >= 0 && (type.Value & kAdapterTypeIndirectDisplayDevice) != 0;
  D3DKMT_CLOSEADAPTER close{};
  close.hAdapter = open.hAdapter;
  D3DKMTCloseAdapter(&close);
  return indirect;
}

ComPtr<IDXGIAdapter1> adapterChoice() {
  adapter_selection_local::Choice& c = adapter_selection_local::choice();
  // Held through the whole enumeration, so threads that ask at the same time wait and then get the
  // same adapter.
  std::lock_guard lock(c.mutex);
  if (!c.made) {
    // Set before the work, so a search that finds nothing, or throws, is not repeated on each
    // call.
    c.made = true;
    adapter_selection_local::enumerateAdapters(c);
  }
  return c.adapter;
}

// Null both when there is no adapter and when it does not offer the newer interface.
ComPtr<IDXGIAdapter3> selectedAdapter3() {
  ComPtr<IDXGIAdapter1> adapter = adapterChoice();
  ComPtr<IDXGIAdapter3> adapter3;
  if (adapter) adapter.As(&adapter3);
  return adapter3;
}

// HALVANE_GPU keeps the LUID an earlier choice published, so the next choice reads it as a named
// adapter unless the test changes the variable. Adapter pointers already handed out hold their own
// references.
void resetAdapterChoiceForTesting() {
  adapter_selection_local::Choice& c = adapter_selection_local::choice();
  std::lock_guard lock(c.mutex);
  c.made = false;
  c.adapter = nullptr;
  c.name.clear();
  c.luid = 0;
  c.dedicatedVideoMemory = 0;
  c.source.clear();
  c.reason.clear();
  c.list = {};
  c.index = -1;
}

}  // namespace gpu
