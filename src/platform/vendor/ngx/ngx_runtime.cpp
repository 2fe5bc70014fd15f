// Our NGX runtime: bring-up on a device, the capability blocks with their callbacks, the features and
// their effects, shutdown.

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "platform/vendor/ngx/ngx.h"
#include "platform/vendor/ngx/ngx_dlssg.h"
#include "platform/vendor/ngx/ngx_effects.h"
#include "platform/vendor/ngx/ngx_frame_generation.h"
#include "platform/vendor/ngx/ngx_module.h"
#include "platform/vendor/ngx/ngx_testing.h"

namespace {
namespace ngx_runtime_local {

using namespace platform::ngx;

constexpr std::uint32_t kNvidiaVendor = 0x10DE;

// --- Parameter blocks ----------------------------------------------------------------------------

class ParameterBlock final : public NVSDK_NGX_Parameter {
 public:
  // The setters widen to four stored kinds: unsigned and signed 64-bit, double and pointer. A
  // number set through one of them can therefore be read through a getter of another numeric type.
  void SetULL(const char* n, unsigned long long v) override { set(n, static_cast<std::uint64_t>(v)); }
  void SetF(const char* n, float v) override { set(n, static_cast<double>(v)); }
  void SetD(const char* n, double v) override { set(n, v); }
  void SetUI(const char* n, unsigned int v) override { set(n, static_cast<std::uint64_t>(v)); }
  void SetI(const char* n, int v) override { set(n, static_cast<std::int64_t>(v)); }
  void SetD3d12Resource(const char* n, ID3D12Resource* v) override { set(n, static_cast<void*>(v)); }
  void SetVoidPointer(const char* n, void* v) override { set(n, v); }
  NVSDK_NGX_Result GetULL(const char* n, unsigned long long* v) const override { return number(n, v); }
  NVSDK_NGX_Result GetF(const char* n, float* v) const override { return number(n, v); }
  NVSDK_NGX_Result GetD(const char* n, double* v) const override { return number(n, v); }
  NVSDK_NGX_Result GetUI(const char* n, unsigned int* v) const override { return number(n, v); }
  NVSDK_NGX_Result GetI(const char* n, int* v) const override { return number(n, v); }
  NVSDK_NGX_Result GetD3d12Resource(const char* n, ID3D12Resource** v) const override {
    // Resources are stored as plain pointers, so one set with SetVoidPointer is found here as
    // well; it must have been an ID3D12Resource* before it became void*.
    void* p = nullptr;
    const NVSDK_NGX_Result r = GetVoidPointer(n, &p);
    if (NVSDK_NGX_SUCCEED(r)) *v = static_cast<ID3D12Resource*>(p);
    return r;
  }
  NVSDK_NGX_Result GetVoidPointer(const char* n, void** v) const override {
    const Value* value = find(n);
    // A number is not handed out as a pointer. On failure the caller's variable is left untouched.
    if (!value || !v || !std::holds_alternative<void*>(*value)) return NVSDK_NGX_Result_FAIL_InvalidParameter;
    *v = std::get<void*>(*value);
    return NVSDK_NGX_Result_Success;
  }
  void Reset() override { values_.clear(); }

  // A pointer value, or null when the name is unset or not a pointer.
  void* pointer(const char* n) const {
    void* p = nullptr;
    return NVSDK_NGX_SUCCEED(GetVoidPointer(n, &p)) ? p : nullptr;
  }
  // The fallback stands in for a name that is unset or holds a pointer. A stored 0 is a value and
  // is returned as such.
  template <typename T>
  T numberOr(const char* n, T fallback) const {
    T v{};
    return NVSDK_NGX_SUCCEED(number(n, &v)) ? v : fallback;
  }

 private:
  using Value = std::variant<std::uint64_t, std::int64_t, double, void*>;

  template <typename T>
  void set(const char* n, T v) {
    // A null name is ignored. Setting a name again replaces both the value and its kind.
    if (n) values_[n] = v;
  }
  const Value* find(const char* n) const {
    if (!n) return nullptr;
    // The map's transparent comparison looks the name up without building a std::string.
    const auto it = values_.find(n);
    return it == values_.end() ? nullptr : &it->second;
  }
  // Converts with a plain cast: a double of 2.7 read as an integer gives 2, and an int of -1 read
  // as unsigned int gives 4294967295. Pointers are refused, and out is written on success only.
  template <typename T>
  NVSDK_NGX_Result number(const char* n, T* out) const {
    const Value* value = find(n);
    if (!value || !out || std::holds_alternative<void*>(*value)) return NVSDK_NGX_Result_FAIL_InvalidParameter;
    std::visit(
        [out](auto v) {
          // The visitor is instantiated for the pointer kind too, where the cast would not
          // compile; the check above already returned for it at run time.
          if constexpr (!std::is_pointer_v<decltype(v)>) *out = static_cast<T>(v);
        },
        *value);
    return NVSDK_NGX_Result_Success;
  }

  // Names are copied, so callers may pass temporary strings, as the capability block does. Pointer
  // values are kept as they are: no reference is taken, and the caller keeps the target alive.
  std::map<std::string, Value, std::less<>> values_;
};

// --- The runtime ---------------------------------------------------------------------------------

struct Feature {
  // Kept after creation: it gives the statistics their kind and an evaluation its default render
  // size.
  FeatureDescription description;
  // One of the two pointers is set and the other null. EvaluateFeature tests generation to choose
  // its path.
  std::unique_ptr<Effect> effect;                       // super resolution, Ray Reconstruction
  std::unique_ptr<FrameGenerationEffect> generation;  // frame generation
};

// What the bring-up found about a feature module.
struct ModuleState {
  bool found = false;
  // Set by findModule together with found, so a module that is not there never counts as too old.
  bool driverTooOld = false;
  Module module;
};

// A fault a test put in place: the next calls fail with the result.
struct Fault {
  // Does not matter while count is 0.
  NVSDK_NGX_Result result = NVSDK_NGX_Result_Success;
  int count = 0;  // below 0: every call
};

// The one state behind the API functions, which take the mutex before they touch it. A set device
// is the mark that the runtime is up. The log callback runs with the mutex held; because the mutex
// is recursive, that callback may call the API again on the same thread.
struct Runtime {
  std::recursive_mutex mutex;
  ComPtr<ID3D12Device> device;
  std::u16string adapterName;
  std::uint32_t driver = 0;  // as driverVersionNumber gives it
  NVSDK_NGX_AppLogCallback log = nullptr;
  NVSDK_NGX_Logging_Level logLevel = NVSDK_NGX_LOGGING_LEVEL_OFF;
  ModuleState rayReconstruction, frameGeneration;
  // The runtime owns the parameter blocks and callers hold plain pointers to them. Those pointers
  // end with DestroyParameters, a shutdown or another successful init.
  std::vector<std::unique_ptr<ParameterBlock>> blocks;
  // Handles stay allocated for the life of the process, so a handle released late (after a shutdown
  // dropped its feature) is still safe to look at.
  std::deque<NVSDK_NGX_Handle> handles;
  // An id comes from the number of handles made so far, which does not shrink, so the id of a
  // released feature is not given out again.
  std::map<std::uint32_t, Feature> features;  // by handle id
  // Not touched by clear, so a fault put in place before an init is still there after it.
  Fault createFault, evaluateFault;
};

Runtime& runtime() {
  static Runtime* r = new Runtime;  // lives until the process ends: callbacks may come late
  return *r;
}

void logLine(const Runtime& rt, NVSDK_NGX_Logging_Level level, const std::string& message,
             NVSDK_NGX_Feature source = NVSDK_NGX_Feature_SuperSampling) {
  // A message passes when its level is at most the one asked for. The text pointer holds only
  // during the call, so a callback that wants to keep the message must copy it.
  if (rt.log && level <= rt.logLevel) rt.log(message.c_str(), level, source);
}

// 560 and 94 give "560.94"; the minor part is padded to two digits, so 5 reads "560.05".
std::string driverText(std::uint32_t major, std::uint32_t minor) {
  return platform::formatUInt(major) + "." + platform::formatIntPadded(minor, 2);
}

// The adapter of the device through DXGI: its name, vendor and user-mode driver version.
bool describeAdapter(ID3D12Device* device, DXGI_ADAPTER_DESC1& desc, std::uint64_t& umd) {
  ComPtr<IDXGIFactory4> factory;
  ComPtr<IDXGIAdapter1> adapter;
  // Finds the adapter by the device's LUID, so on a machine with several adapters it is the one
  // the device runs on.
  if (FAILED(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.GetAddressOf()))) ||
      FAILED(factory->EnumAdapterByLuid(device->GetAdapterLuid(), IID_PPV_ARGS(adapter.GetAddressOf()))) ||
      FAILED(adapter->GetDesc1(&desc)))
    return false;
  std::int64_t version = 0;
  // An unknown driver version becomes 0 and does not fail the call. The modules that ask for a
  // driver then count as needing a newer one.
  umd = SUCCEEDED(adapter->CheckInterfaceSupport(iidOf<IDXGIDevice>(), &version)) ? static_cast<std::uint64_t>(version) : 0;
  return true;
}

// The module in the first folder that holds it.
ModuleState findModule(const Runtime& rt, const std::vector<std::filesystem::path>& folders, const char* name,
                       const char* feature) {
  ModuleState state;
  for (const std::filesystem::path& folder : folders) {
    std::optional<Module> m = readModule(folder / name);
    // A file of the right name but for another feature is treated like a missing one, and the
    // search goes on to the next folder.
    if (!m || m->feature != feature) {
      logLine(rt, NVSDK_NGX_LOGGING_LEVEL_VERBOSE, std::string(name) + " not in " + folder.string());
      continue;
    }
    state.found = true;
    state.module = *m;
    // Brings the module's demand to the form of rt.driver: 560 and 94 give 56094.
    state.driverTooOld = rt.driver < m->minimumDriverMajor * 100 + m->minimumDriverMinor;
    logLine(rt, NVSDK_NGX_LOGGING_LEVEL_ON,
            std::string(name) + " " + platform::formatUInt(m->version[0]) + "." + platform::formatUInt(m->version[1]) + "." +
                platform::formatUInt(m->version[2]) + "." + platform::formatUInt(m->version[3]) + " in " + folder.string() +
                " needs driver " + driverText(m->minimumDriverMajor, m->minimumDriverMinor));
    // The first match ends the search even when the driver is too old for it; a module in a later
    // folder is not considered.
    break;
  }
  return state;
}

// --- Render sizes: the scale of each quality --------------------------------------------------------

double renderScale(std::uint32_t quality) {
  switch (quality) {
    case NVSDK_NGX_PerfQuality_Value_MaxPerf: return 0.5;
    case NVSDK_NGX_PerfQuality_Value_Balanced: return 0.58;
    case NVSDK_NGX_PerfQuality_Value_MaxQuality: return 2.0 / 3.0;
    case NVSDK_NGX_PerfQuality_Value_UltraPerformance: return 1.0 / 3.0;
    case NVSDK_NGX_PerfQuality_Value_UltraQuality: return 0.77;
    default: return 1.0;  // DLAA
  }
}
// The least share of the optimal size a dynamic render size may fall to.
constexpr double kDynamicMinimumScale = 1.0 / 3.0;

std::uint32_t scaledSize(std::uint32_t size, double scale) {
  // Rounds to the nearest pixel: 1920 x 0.58 = 1113.6 gives 1114 and 1080 x 0.58 = 626.4 gives
  // 626. A tiny size still yields 1 and not 0.
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(size * scale)));
}

// Callers reach this through the pointer in the capability block. Width and Height are the output
// size here, and the answers go back into the same block. It touches no runtime state and so takes
// no lock.
NVSDK_NGX_Result optimalSettings(NVSDK_NGX_Parameter* p) {
  // The cast gives null for a null pointer and for a block of another class, so one check covers
  // both.
  auto* block = dynamic_cast<ParameterBlock*>(p);
  if (!block) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  const auto w = block->numberOr<std::uint32_t>("Width", 0), h = block->numberOr<std::uint32_t>("Height", 0);
  const auto quality = block->numberOr<std::uint32_t>("PerfQualityValue", NVSDK_NGX_PerfQuality_Value_DLAA);
  if (w == 0 || h == 0 || quality > NVSDK_NGX_PerfQuality_Value_DLAA) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  const double scale = renderScale(quality);
  const std::uint32_t rw = scaledSize(w, scale), rh = scaledSize(h, scale);
  // The share is taken of the output size. For 1920 x 1080 at MaxQuality the render size is 1280 x
  // 720 and may fall to 640 x 360; DLAA stays at the full size.
  const double least = quality == NVSDK_NGX_PerfQuality_Value_DLAA ? 1.0 : std::min(scale, kDynamicMinimumScale);
  p->SetUI("OutWidth", rw);
  p->SetUI("OutHeight", rh);
  p->SetUI("DLSS.Get.Dynamic.Max.Render.Width", rw);
  p->SetUI("DLSS.Get.Dynamic.Max.Render.Height", rh);
  p->SetUI("DLSS.Get.Dynamic.Min.Render.Width", scaledSize(w, least));
  p->SetUI("DLSS.Get.Dynamic.Min.Render.Height", scaledSize(h, least));
  p->SetF("Sharpness", 0.0f);
  return NVSDK_NGX_Result_Success;
}

// Adds up the living features of the kind, so with two of them the caller gets the sum.
// Frame-generation effects are not counted, as they sit in the other pointer.
NVSDK_NGX_Result statistics(NVSDK_NGX_Parameter* p, NVSDK_NGX_Feature kind) {
  if (!p) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  Runtime& rt = runtime();
  std::lock_guard lock(rt.mutex);
  if (!rt.device) return NVSDK_NGX_Result_FAIL_NotInitialized;
  unsigned long long bytes = 0;
  for (const auto& [id, feature] : rt.features) {
    if (feature.description.feature == kind && feature.effect) bytes += feature.effect->memoryBytes();
  }
  p->SetULL("SizeInBytes", bytes);
  return NVSDK_NGX_Result_Success;
}
// The callback's signature has no room for a feature kind, so there is one small function for
// each.
NVSDK_NGX_Result superSamplingStatistics(NVSDK_NGX_Parameter* p) { return statistics(p, NVSDK_NGX_Feature_SuperSampling); }
NVSDK_NGX_Result rayReconstructionStatistics(NVSDK_NGX_Parameter* p) {
  return statistics(p, NVSDK_NGX_Feature_RayReconstruction);
}

// The fault's result when it takes this call, else success.
NVSDK_NGX_Result takeFault(Fault& f) {
  // A count of 2 fails two calls and then rests at 0; a negative count is not lowered and goes on
  // failing.
  if (f.count == 0) return NVSDK_NGX_Result_Success;
  if (f.count > 0) --f.count;
  return f.result;
}

// The block can hold an object pointer but no function pointer. A reader has to cast back to the
// same callback type before the call.
void* callback(PFN_NVSDK_NGX_ParameterCallback f) { return reinterpret_cast<void*>(f); }

// Everything the runtime holds, dropped (the caller holds the mutex).
void clear(Runtime& rt) {
  rt.features.clear();
  rt.blocks.clear();
  rt.device.Reset();
  rt.adapterName.clear();
  rt.driver = 0;
  rt.rayReconstruction = {};
  rt.frameGeneration = {};
}

bool isGuidText(const char* id) {
  if (!id) return false;
  const std::string_view text(id);
  // Eight, four, four, four and twelve hex digits with hyphens between them, 36 characters in all.
  // Braces are not accepted, and either letter case is.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}


// A frame-generation feature from the creation values of the block (the caller holds the mutex).
NVSDK_NGX_Result createFrameGeneration(Runtime& rt, const ParameterBlock& block, NVSDK_NGX_Handle** handle) {
  if (rt.frameGeneration.driverTooOld) return NVSDK_NGX_Result_FAIL_OutOfDate;
  if (!rt.frameGeneration.found) return NVSDK_NGX_Result_FAIL_FeatureNotFound;
  FrameGenerationDescription d;
  d.width = block.numberOr<std::uint32_t>("Width", 0);
  d.height = block.numberOr<std::uint32_t>("Height", 0);
  d.backbufferFormat = block.numberOr<std::uint32_t>("DLSSG.BackbufferFormat", 0);
  d.internalWidth = block.numberOr<std::uint32_t>("DLSSG.InternalWidth", 0);
  d.internalHeight = block.numberOr<std::uint32_t>("DLSSG.InternalHeight", 0);
  // Off unless the block asks for it, unlike the default in the struct. The render size must then
  // equal the internal size in each evaluation.
  d.dynamicResolution = block.numberOr<std::uint32_t>("DLSSG.DynamicResolution", 0) != 0;
  constexpr std::uint32_t kMostSize = 16384;
  // Width and Height are the output size here. The internal size may not exceed it, so the one
  // upper limit bounds both.
  if (d.width == 0 || d.height == 0 || d.internalWidth == 0 || d.internalHeight == 0 || d.width > kMostSize ||
      d.height > kMostSize || d.internalWidth > d.width || d.internalHeight > d.height)
    return NVSDK_NGX_Result_FAIL_InvalidParameter;
  if (d.backbufferFormat != DXGI_FORMAT_R8G8B8A8_UNORM) return NVSDK_NGX_Result_FAIL_UnsupportedInputFormat;
  if (rt.device->GetDeviceRemovedReason() != S_OK) return NVSDK_NGX_Result_FAIL_PlatformError;
  // Taken after the other checks, so a call with bad values does not use up a counted fault.
  if (const NVSDK_NGX_Result fault = takeFault(rt.createFault); NVSDK_NGX_FAILED(fault)) return fault;
  NVSDK_NGX_Result result = NVSDK_NGX_Result_Fail;
  std::unique_ptr<FrameGenerationEffect> effect = createFrameGenerationEffect(rt.device.Get(), d, result);
  if (!effect) return result;
  // Made only once the effect exists, so a failed creation leaves no handle behind. Adding to the
  // end of a deque does not move its elements, so pointers given out earlier stay valid.
  NVSDK_NGX_Handle& h = rt.handles.emplace_back();
  // The size after the addition: ids start at 1.
  h.Id = static_cast<std::uint32_t>(rt.handles.size());
  *handle = &h;
  // Describes the feature in the terms the others use, with the internal size as the render size.
  FeatureDescription general;
  general.feature = NVSDK_NGX_Feature_FrameGeneration;
  general.renderWidth = d.internalWidth;
  general.renderHeight = d.internalHeight;
  general.outputWidth = d.width;
  general.outputHeight = d.height;
  rt.features.emplace(h.Id, Feature{general, nullptr, std::move(effect)});
  logLine(rt, NVSDK_NGX_LOGGING_LEVEL_VERBOSE,
          "frame generation created " + platform::formatUInt(d.width) + "x" + platform::formatUInt(d.height) + " render " +
              platform::formatUInt(d.internalWidth) + "x" + platform::formatUInt(d.internalHeight),
          NVSDK_NGX_Feature_FrameGeneration);
  return NVSDK_NGX_Result_Success;
}

// One in-between image from the evaluation values of the block (the caller holds the mutex).
NVSDK_NGX_Result evaluateFrameGeneration(Feature& f, const ParameterBlock& block, ID3D12GraphicsCommandList* list) {
  const auto resource = [&block](const char* name) { return static_cast<ID3D12Resource*>(block.pointer(name)); };
  FrameGenerationInputs in;
  in.backbuffer = resource("DLSSG.Backbuffer");
  in.depth = resource("DLSSG.Depth");
  in.motion = resource("DLSSG.MVecs");
  in.output = resource("DLSSG.OutputInterpolated");
  in.count = block.numberOr<std::uint32_t>("DLSSG.MultiFrameCount", 1);
  in.index = block.numberOr<std::uint32_t>("DLSSG.MultiFrameIndex", 1);
  in.reset = block.numberOr<std::uint32_t>("DLSSG.Reset", 0) != 0;
  in.renderWidth = block.numberOr<std::uint32_t>("DLSSG.MVecsSubrectWidth", 0);
  in.renderHeight = block.numberOr<std::uint32_t>("DLSSG.MVecsSubrectHeight", 0);
  // One render size serves depth and motion vectors, so their subrects must match. If both are
  // unset, 0 equals 0 here and record refuses the zero size.
  if (block.numberOr<std::uint32_t>("DLSSG.DepthSubrectWidth", 0) != in.renderWidth ||
      block.numberOr<std::uint32_t>("DLSSG.DepthSubrectHeight", 0) != in.renderHeight)
    return NVSDK_NGX_Result_FAIL_InvalidParameter;
  in.outputWidth = block.numberOr<std::uint32_t>("DLSSG.BackbufferSubrectWidth", 0);
  in.outputHeight = block.numberOr<std::uint32_t>("DLSSG.BackbufferSubrectHeight", 0);
  // The same rule for the backbuffer and the output image, which share the output size.
  if (block.numberOr<std::uint32_t>("DLSSG.OutputInterpolatedSubrectWidth", 0) != in.outputWidth ||
      block.numberOr<std::uint32_t>("DLSSG.OutputInterpolatedSubrectHeight", 0) != in.outputHeight)
    return NVSDK_NGX_Result_FAIL_InvalidParameter;
  in.motionScaleX = block.numberOr<float>("DLSSG.MvecScaleX", 1.0f);
  in.motionScaleY = block.numberOr<float>("DLSSG.MvecScaleY", 1.0f);
  in.nearPlane = block.numberOr<float>("DLSSG.CameraNear", 0.0f);
  in.farPlane = block.numberOr<float>("DLSSG.CameraFar", 0.0f);
  in.depthInverted = block.numberOr<std::uint32_t>("DLSSG.DepthInverted", 0) != 0;
  in.separation = block.numberOr<float>("DLSSG.MinRelativeLinearDepthObjectSeparation", 0.0f);
  // The four matrices must be present, but their values are not read and do not reach record.
  for (const char* matrix : {"DLSSG.CameraViewToClip", "DLSSG.ClipToCameraView", "DLSSG.ClipToPrevClip", "DLSSG.PrevClipToClip"}) {
    if (!block.pointer(matrix)) return NVSDK_NGX_Result_FAIL_MissingInput;
  }
  return f.generation->record(list, in);
}

}  // namespace ngx_runtime_local
}  // namespace

// Gives static text that the caller must not free, and null for a code not in the list.
const char16_t* GetNGXResultAsString(NVSDK_NGX_Result result) {
  switch (result) {
    case NVSDK_NGX_Result_Success: return u"NVSDK_NGX_Result_Success";
    case NVSDK_NGX_Result_Fail: return u"NVSDK_NGX_Result_Fail";
    case NVSDK_NGX_Result_FAIL_FeatureNotSupported: return u"NVSDK_NGX_Result_FAIL_FeatureNotSupported";
    case NVSDK_NGX_Result_FAIL_PlatformError: return u"NVSDK_NGX_Result_FAIL_PlatformError";
    case NVSDK_NGX_Result_FAIL_FeatureAlreadyExists: return u"NVSDK_NGX_Result_FAIL_FeatureAlreadyExists";
    case NVSDK_NGX_Result_FAIL_FeatureNotFound: return u"NVSDK_NGX_Result_FAIL_FeatureNotFound";
    case NVSDK_NGX_Result_FAIL_InvalidParameter: return u"NVSDK_NGX_Result_FAIL_InvalidParameter";
    case NVSDK_NGX_Result_FAIL_NotInitialized: return u"NVSDK_NGX_Result_FAIL_NotInitialized";
    case NVSDK_NGX_Result_FAIL_UnsupportedInputFormat: return u"NVSDK_NGX_Result_FAIL_UnsupportedInputFormat";
    case NVSDK_NGX_Result_FAIL_MissingInput: return u"NVSDK_NGX_Result_FAIL_MissingInput";
    case NVSDK_NGX_Result_FAIL_UnableToInitializeFeature: return u"NVSDK_NGX_Result_FAIL_UnableToInitializeFeature";
    case NVSDK_NGX_Result_FAIL_OutOfDate: return u"NVSDK_NGX_Result_FAIL_OutOfDate";
    case NVSDK_NGX_Result_FAIL_OutOfGPUMemory: return u"NVSDK_NGX_Result_FAIL_OutOfGPUMemory";
    case NVSDK_NGX_Result_FAIL_UnableToWriteToAppDataPath: return u"NVSDK_NGX_Result_FAIL_UnableToWriteToAppDataPath";
    case NVSDK_NGX_Result_FAIL_UnsupportedParameter: return u"NVSDK_NGX_Result_FAIL_UnsupportedParameter";
    case NVSDK_NGX_Result_FAIL_Denied: return u"NVSDK_NGX_Result_FAIL_Denied";
    default: return nullptr;
  }
}

NVSDK_NGX_Result NVSDK_NGX_D3D12_Init_ProjectID(const char* projectId, NVSDK_NGX_EngineType, const char* engineVersion,
                                                const char16_t* applicationDataPath, ID3D12Device* device,
                                                const NVSDK_NGX_FeatureCommonInfo* info, NVSDK_NGX_Version sdkVersion) {
  ngx_runtime_local::Runtime& rt = ngx_runtime_local::runtime();
  std::lock_guard lock(rt.mutex);
  if (!device || !applicationDataPath || !engineVersion || !ngx_runtime_local::isGuidText(projectId)) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  // A caller built against an older SDK version is accepted, a newer one is not.
  if (sdkVersion > NVSDK_NGX_Version_API) return NVSDK_NGX_Result_FAIL_OutOfDate;
  if (device->GetDeviceRemovedReason() != S_OK) return NVSDK_NGX_Result_FAIL_PlatformError;
  DXGI_ADAPTER_DESC1 desc{};
  std::uint64_t umd = 0;
  if (!ngx_runtime_local::describeAdapter(device, desc, umd)) return NVSDK_NGX_Result_FAIL_PlatformError;
  // Checked after the adapter has been read, so a device of another vendor gets its own code
  // rather than a platform error.
  if (desc.VendorId != ngx_runtime_local::kNvidiaVendor) return NVSDK_NGX_Result_FAIL_FeatureNotSupported;
  const std::filesystem::path data(std::u16string_view{applicationDataPath});
  std::error_code ec;
  platform::createDirectories(data);
  // Tests the result instead of the creation step, so a folder that already exists passes, while a
  // path that names a plain file does not.
  if (data.empty() || !std::filesystem::is_directory(data, ec)) return NVSDK_NGX_Result_FAIL_UnableToWriteToAppDataPath;

  // Nothing in the runtime has changed up to here, so a failed init leaves a running one as it
  // was. A successful second init drops its features and blocks, and pointers to those blocks end.
  ngx_runtime_local::clear(rt);
  rt.device = device;
  const std::u16string_view name(desc.Description, std::size(desc.Description));
  // The description is a fixed array padded with nulls. Without a null in it, find gives npos and
  // the whole array is taken.
  rt.adapterName = std::u16string(name.substr(0, name.find(u'\0')));
  rt.driver = platform::ngx::driverVersionNumber(umd);
  rt.log = info ? info->LoggingInfo.LoggingCallback : nullptr;
  rt.logLevel = info ? info->LoggingInfo.MinimumLoggingLevel : NVSDK_NGX_LOGGING_LEVEL_OFF;
  std::vector<std::filesystem::path> folders;
  // Null entries in the list are skipped. The order of the folders matters, as findModule takes
  // the first match.
  if (info && info->PathListInfo.Path) {
    for (std::uint32_t i = 0; i < info->PathListInfo.Length; ++i) {
      if (info->PathListInfo.Path[i]) folders.emplace_back(std::u16string_view{info->PathListInfo.Path[i]});
    }
  }
  // The program's own folder is a fallback for an empty list, not an extra place to look.
  if (folders.empty()) folders.push_back(platform::executableFolder());
  ngx_runtime_local::logLine(rt, NVSDK_NGX_LOGGING_LEVEL_ON,
          "runtime up on " + platform::utf16ToUtf8(rt.adapterName) + " driver " + ngx_runtime_local::driverText(rt.driver / 100, rt.driver % 100));
  // Needs the driver number and the log settings from above. A missing module does not fail the
  // init; it shows up in the capability block and when the feature is created.
  rt.rayReconstruction = ngx_runtime_local::findModule(rt, folders, platform::ngx::kRayReconstructionModule, "ray-reconstruction");
  rt.frameGeneration = ngx_runtime_local::findModule(rt, folders, platform::ngx::kFrameGenerationModule, "frame-generation");
  return NVSDK_NGX_Result_Success;
}

// Fills a new block with what init found. It is a snapshot: a later init does not update it but
// destroys it.
NVSDK_NGX_Result NVSDK_NGX_D3D12_GetCapabilityParameters(NVSDK_NGX_Parameter** parameters) {
  ngx_runtime_local::Runtime& rt = ngx_runtime_local::runtime();
  std::lock_guard lock(rt.mutex);
  if (!parameters) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  *parameters = nullptr;
  if (!rt.device) return NVSDK_NGX_Result_FAIL_NotInitialized;
  auto block = std::make_unique<ngx_runtime_local::ParameterBlock>();
  const auto publish = [&block](const char* prefix, const ngx_runtime_local::ModuleState& m) {
    const std::string p(prefix);
    const bool available = m.found && !m.driverTooOld;
    block->SetI((p + ".Available").c_str(), available ? 1 : 0);
    block->SetI((p + ".NeedsUpdatedDriver").c_str(), m.found && m.driverTooOld ? 1 : 0);
    // Stay 0 when no module was found, since the module then has its default values.
    block->SetUI((p + ".MinDriverVersionMajor").c_str(), m.module.minimumDriverMajor);
    block->SetUI((p + ".MinDriverVersionMinor").c_str(), m.module.minimumDriverMinor);
    block->SetI((p + ".FeatureInitResult").c_str(),
                static_cast<int>(available         ? NVSDK_NGX_Result_Success
                                 : m.driverTooOld ? NVSDK_NGX_Result_FAIL_OutOfDate
                                                  : NVSDK_NGX_Result_FAIL_FeatureNotFound));
  };
  // Super resolution depends on no module, so its values are constant.
  block->SetI("SuperSampling.Available", 1);
  block->SetI("SuperSampling.NeedsUpdatedDriver", 0);
  block->SetI("SuperSampling.FeatureInitResult", static_cast<int>(NVSDK_NGX_Result_Success));
  publish("SuperSamplingDenoising", rt.rayReconstruction);
  publish("FrameGeneration", rt.frameGeneration);
  // Without a module the name stays unset, so a query for it fails instead of giving 0.
  if (rt.frameGeneration.found) block->SetUI("DLSSG.MultiFrameCountMax", rt.frameGeneration.module.mostGeneratedFrames);
  // Super resolution and Ray Reconstruction share the render sizes but have their own statistics.
  block->SetVoidPointer("DLSSOptimalSettingsCallback", ngx_runtime_local::callback(&ngx_runtime_local::optimalSettings));
  block->SetVoidPointer("DLSSDOptimalSettingsCallback", ngx_runtime_local::callback(&ngx_runtime_local::optimalSettings));
  block->SetVoidPointer("DLSSGetStatsCallback", ngx_runtime_local::callback(&ngx_runtime_local::superSamplingStatistics));
  block->SetVoidPointer("DLSSDGetStatsCallback", ngx_runtime_local::callback(&ngx_runtime_local::rayReconstructionStatistics));
  *parameters = block.get();
  // Moving the owner does not move the block, so the pointer already given to the caller stays
  // valid.
  rt.blocks.push_back(std::move(block));
  return NVSDK_NGX_Result_Success;
}

NVSDK_NGX_Result NVSDK_NGX_D3D12_AllocateParameters(NVSDK_NGX_Parameter** parameters) {
  ngx_runtime_local::Runtime& rt = ngx_runtime_local::runtime();
  std::lock_guard lock(rt.mutex);
  if (!parameters) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  *parameters = nullptr;
  if (!rt.device) return NVSDK_NGX_Result_FAIL_NotInitialized;
  // Starts empty, without the capability values or the callbacks.
  auto block = std::make_unique<ngx_runtime_local::ParameterBlock>();
  *parameters = block.get();
  rt.blocks.push_back(std::move(block));
  return NVSDK_NGX_Result_Success;
}

NVSDK_NGX_Result NVSDK_NGX_D3D12_DestroyParameters(NVSDK_NGX_Parameter* parameters) {
  ngx_runtime_local::Runtime& rt = ngx_runtime_local::runtime();
  std::lock_guard lock(rt.mutex);
  // Compares addresses and does not look into the block, so a foreign or already destroyed pointer
  // ends in a failure code.
  const auto it = std::find_if(rt.blocks.begin(), rt.blocks.end(), [parameters](const auto& b) { return b.get() == parameters; });
  if (!parameters || it == rt.blocks.end()) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  rt.blocks.erase(it);
  return NVSDK_NGX_Result_Success;
}

NVSDK_NGX_Result NVSDK_NGX_D3D12_Shutdown1(ID3D12Device* device) {
  ngx_runtime_local::Runtime& rt = ngx_runtime_local::runtime();
  std::lock_guard lock(rt.mutex);
  if (!rt.device) return NVSDK_NGX_Result_FAIL_NotInitialized;
  // A null device means whichever one is in use.
  if (device && device != rt.device.Get()) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  // Logged first, while the callback is still set.
  ngx_runtime_local::logLine(rt, NVSDK_NGX_LOGGING_LEVEL_ON, "runtime down");
  ngx_runtime_local::clear(rt);
  // Dropped here and not in clear, so the callback gets no message until the next init sets one.
  rt.log = nullptr;
  return NVSDK_NGX_Result_Success;
}

// Returns a handle to a new feature. The command list must be given, but nothing is recorded into
// it here.
NVSDK_NGX_Result NVSDK_NGX_D3D12_CreateFeature(ID3D12GraphicsCommandList* commandList, NVSDK_NGX_Feature feature,
                                               NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** handle) {
  ngx_runtime_local::Runtime& rt = ngx_runtime_local::runtime();
  std::lock_guard lock(rt.mutex);
  if (!rt.device) return NVSDK_NGX_Result_FAIL_NotInitialized;
  auto* block = dynamic_cast<ngx_runtime_local::ParameterBlock*>(parameters);
  if (!commandList || !block || !handle) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  *handle = nullptr;
  if (feature == NVSDK_NGX_Feature_FrameGeneration) return ngx_runtime_local::createFrameGeneration(rt, *block, handle);
  if (feature != NVSDK_NGX_Feature_SuperSampling && feature != NVSDK_NGX_Feature_RayReconstruction)
    return NVSDK_NGX_Result_FAIL_FeatureNotSupported;
  if (feature == NVSDK_NGX_Feature_RayReconstruction) {
    // Super resolution skips these checks, as it needs no module.
    if (rt.rayReconstruction.driverTooOld) return NVSDK_NGX_Result_FAIL_OutOfDate;
    if (!rt.rayReconstruction.found) return NVSDK_NGX_Result_FAIL_FeatureNotFound;
  }
  platform::ngx::FeatureDescription d;
  d.feature = feature;
  // Width and Height mean the render size here and OutWidth and OutHeight the output, whereas
  // optimalSettings and frame generation take Width and Height as the output size.
  d.renderWidth = block->numberOr<std::uint32_t>("Width", 0);
  d.renderHeight = block->numberOr<std::uint32_t>("Height", 0);
  d.outputWidth = block->numberOr<std::uint32_t>("OutWidth", 0);
  d.outputHeight = block->numberOr<std::uint32_t>("OutHeight", 0);
  d.flags = block->numberOr<std::uint32_t>("DLSS.Feature.Create.Flags", 0);
  d.packedRoughness = block->numberOr<std::uint32_t>("DLSS.Roughness.Mode", 0) == 1;
  constexpr std::uint32_t kMostSize = 16384;
  // Rendering at the output size is allowed, rendering above it is not. The limit on the output
  // therefore bounds the render size too.
  if (d.renderWidth == 0 || d.renderHeight == 0 || d.outputWidth == 0 || d.outputHeight == 0 || d.renderWidth > d.outputWidth ||
      d.renderHeight > d.outputHeight || d.outputWidth > kMostSize || d.outputHeight > kMostSize)
    return NVSDK_NGX_Result_FAIL_InvalidParameter;
  // An unset mode counts as 0 and is refused, so the caller has to set it to 1 for Ray
  // Reconstruction.
  if (feature == NVSDK_NGX_Feature_RayReconstruction && block->numberOr<std::uint32_t>("DLSS.Denoise.Mode", 0) != 1)
    return NVSDK_NGX_Result_FAIL_InvalidParameter;
  if (rt.device->GetDeviceRemovedReason() != S_OK) return NVSDK_NGX_Result_FAIL_PlatformError;
  // As with frame generation, a counted fault is spent only on a call that passed the checks
  // before it.
  if (const NVSDK_NGX_Result fault = ngx_runtime_local::takeFault(rt.createFault); NVSDK_NGX_FAILED(fault)) return fault;
  NVSDK_NGX_Result result = NVSDK_NGX_Result_Fail;
  std::unique_ptr<platform::ngx::Effect> effect = platform::ngx::createEffect(rt.device.Get(), d, result);
  if (!effect) return result;
  NVSDK_NGX_Handle& h = rt.handles.emplace_back();
  h.Id = static_cast<std::uint32_t>(rt.handles.size());
  *handle = &h;
  // Leaves the generation pointer null, which sends evaluations down the path for the other
  // effects.
  rt.features.emplace(h.Id, ngx_runtime_local::Feature{d, std::move(effect)});
  ngx_runtime_local::logLine(rt, NVSDK_NGX_LOGGING_LEVEL_VERBOSE,
          std::string(feature == NVSDK_NGX_Feature_RayReconstruction ? "ray reconstruction" : "super resolution") + " created " +
              platform::formatUInt(d.renderWidth) + "x" + platform::formatUInt(d.renderHeight) + " to " +
              platform::formatUInt(d.outputWidth) + "x" + platform::formatUInt(d.outputHeight),
          feature);
  return NVSDK_NGX_Result_Success;
}

NVSDK_NGX_Result NVSDK_NGX_D3D12_EvaluateFeature(ID3D12GraphicsCommandList* commandList, const NVSDK_NGX_Handle* handle,
                                                 NVSDK_NGX_Parameter* parameters, void*) {
  ngx_runtime_local::Runtime& rt = ngx_runtime_local::runtime();
  std::lock_guard lock(rt.mutex);
  if (!rt.device) return NVSDK_NGX_Result_FAIL_NotInitialized;
  auto* block = dynamic_cast<ngx_runtime_local::ParameterBlock*>(parameters);
  if (!commandList || !block || !handle) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  // Goes by the id in the handle, not by its address. After a release or a shutdown the id is no
  // longer in the map and the call fails.
  const auto it = rt.features.find(handle->Id);
  if (it == rt.features.end()) return NVSDK_NGX_Result_FAIL_FeatureNotFound;
  ngx_runtime_local::Feature& f = it->second;
  // A fault comes before the inputs are read, so it hides a missing resource.
  if (const NVSDK_NGX_Result fault = ngx_runtime_local::takeFault(rt.evaluateFault); NVSDK_NGX_FAILED(fault)) return fault;
  if (f.generation) return ngx_runtime_local::evaluateFrameGeneration(f, *block, commandList);
  const auto resource = [block](const char* name) { return static_cast<ID3D12Resource*>(block->pointer(name)); };
  platform::ngx::EvaluationInputs in;
  in.color = resource("Color");
  in.output = resource("Output");
  in.depth = resource("Depth");
  in.motion = resource("MotionVectors");
  // Super resolution leaves these at their defaults, even when the block has values under the
  // names.
  if (f.description.feature == NVSDK_NGX_Feature_RayReconstruction) {
    in.diffuseAlbedo = resource("DLSS.Input.DiffuseAlbedo");
    in.specularAlbedo = resource("DLSS.Input.SpecularAlbedo");
    in.normals = resource("GBuffer.Normals");
    in.roughness = resource("GBuffer.Roughness");
  }
  in.jitterX = block->numberOr<float>("Jitter.Offset.X", 0.0f);
  in.jitterY = block->numberOr<float>("Jitter.Offset.Y", 0.0f);
  in.renderWidth = block->numberOr<std::uint32_t>("DLSS.Render.Subrect.Dimensions.Width", 0);
  in.renderHeight = block->numberOr<std::uint32_t>("DLSS.Render.Subrect.Dimensions.Height", 0);
  // If either side is missing, both are taken from the creation size, so a lone width is never
  // paired with the height of another size.
  if (in.renderWidth == 0 || in.renderHeight == 0) {
    in.renderWidth = f.description.renderWidth;
    in.renderHeight = f.description.renderHeight;
  }
  in.reset = block->numberOr<int>("Reset", 0) != 0;
  in.motionScaleX = block->numberOr<float>("MV.Scale.X", 1.0f);
  // A scale that is not set counts as 1, so the motion vectors are then taken as they are.
  in.motionScaleY = block->numberOr<float>("MV.Scale.Y", 1.0f);
  in.preExposure = block->numberOr<float>("DLSS.Pre.Exposure", 1.0f);
  in.frameTimeMs = block->numberOr<float>("FrameTimeDeltaInMsec", 0.0f);
  return f.effect->record(commandList, in);
}

// Destroys the effect at once. Command lists that use its resources must have finished on the GPU
// by then, as D3D12 does not keep them alive.
NVSDK_NGX_Result NVSDK_NGX_D3D12_ReleaseFeature(NVSDK_NGX_Handle* handle) {
  ngx_runtime_local::Runtime& rt = ngx_runtime_local::runtime();
  std::lock_guard lock(rt.mutex);
  if (!handle) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  const auto it = rt.features.find(handle->Id);
  // A second release of the same handle ends here, because the handle itself still exists.
  if (it == rt.features.end()) return NVSDK_NGX_Result_FAIL_FeatureNotFound;
  rt.features.erase(it);
  return NVSDK_NGX_Result_Success;
}

// Replaces an earlier fault for the operation: count 3 fails three calls, -1 fails them until it
// is changed, and 0 takes the fault away. It works before an init as well.
void platform::ngx::failForTesting(Operation operation, NVSDK_NGX_Result result, int count) {
  ngx_runtime_local::Runtime& rt = ngx_runtime_local::runtime();
  std::lock_guard lock(rt.mutex);
  (operation == Operation::createFeature ? rt.createFault : rt.evaluateFault) = {result, count};
}
