#pragma once

// Device diagnostics: the debug layer and its message callback, removal diagnostics (breadcrumbs and
// page faults), object names and the thread's GPU phase label.

#include <string>
#include <string_view>

#include "platform/d3d12/com.h"

struct ID3D12Device;
struct ID3D12Object;
struct ID3D12DeviceRemovedExtendedData;

namespace gpu {

// The calling thread's phase label (a string literal, or null). setPhaseLabel returns the previous one.
const char* setPhaseLabel(const char* label);
void restorePhaseLabel(const char* previous);
const char* phaseLabel();

// Sets a phase label for its lifetime.
class PhaseLabelScope {
 public:
  explicit PhaseLabelScope(const char* label) : previous_(setPhaseLabel(label)) {}
  ~PhaseLabelScope() { restorePhaseLabel(previous_); }
  PhaseLabelScope(const PhaseLabelScope&) = delete;
  PhaseLabelScope& operator=(const PhaseLabelScope&) = delete;

 private:
  const char* previous_;
};

// HALVANE_D3D12_DEBUG, read once per process: 0 off, 1 debug layer, 2 or more with GPU-based validation.
int debugLevel();
// The level a value of HALVANE_D3D12_DEBUG gives (missing, unparsable, negative or over 31 characters: 0).
int debugLevelFromText(std::string_view text);
// Called before every device creation.
void enableDebugLayer();
void configureSdk();
// Called right after a device is created.
void installInfoQueueCallback(ID3D12Device* device);
// The message callback: copies warnings, errors and corruption messages to the log (400 at most).
void debugMessage(int severity, int id, const char* description);
// Logs the removal diagnostics of a lost device.
void dumpDred(ID3D12Device* device);
void dumpDredData(ID3D12DeviceRemovedExtendedData* dred);
// SetName with the text widened byte by byte; nothing for a null object or an empty text.
void setObjectName(ID3D12Object* object, std::string_view name);

}  // namespace gpu
