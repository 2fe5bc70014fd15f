#pragma once

// The image denoising library, loaded when it is first needed: its functions bound by name.

#include <filesystem>

#include "platform/vendor/oidn/oidn.h"

namespace platform {

#define HALVANE_DENOISE_FUNCTIONS(X)                                                                     \
  X(oidnIsCUDADeviceSupported) X(oidnNewDevice) X(oidnNewDeviceByLUID) X(oidnCommitDevice)               \
  X(oidnGetDeviceInt) X(oidnGetDeviceError) X(oidnReleaseDevice) X(oidnNewBuffer) X(oidnWriteBuffer)     \
  X(oidnReadBuffer) X(oidnReleaseBuffer) X(oidnNewFilter) X(oidnSetFilterImage) X(oidnSetFilterBool)     \
  X(oidnSetFilterInt) X(oidnSetFilterFloat) X(oidnSetFilterProgressMonitorFunction) X(oidnCommitFilter) \
  X(oidnExecuteFilter) X(oidnReleaseFilter)

struct DenoiseLibrary {
#define HALVANE_DENOISE_MEMBER(name) decltype(&::name) name = nullptr;
  HALVANE_DENOISE_FUNCTIONS(HALVANE_DENOISE_MEMBER)
#undef HALVANE_DENOISE_MEMBER
};

// Loads the library file and binds every function; null when it cannot be loaded or lacks one of
// them. A loaded library stays loaded for the process.
const DenoiseLibrary* loadDenoiseLibrary(const std::filesystem::path& file);

// The library in a program folder: the vendor's library when it is a regular file there (not a link)
// that exports every function, else our own library "libhalvane-denoise.so" beside it; null when
// neither loads.
const DenoiseLibrary* folderDenoiseLibrary(const std::filesystem::path& folder);

// The file names looked for, in that order.
inline constexpr const char* kVendorDenoiseLibrary = "libOpenImageDenoise.so.2";
inline constexpr const char* kOwnDenoiseLibrary = "libhalvane-denoise.so";

}  // namespace platform
