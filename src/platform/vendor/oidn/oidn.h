#pragma once

// The C interface of the image denoising library, as this program calls it: devices, host-visible
// buffers and filters, each an opaque handle. A call that fails leaves an error with a message pending
// on its device until `oidnGetDeviceError` reads and clears it.
//
// Our own library "libhalvane-denoise.so" (built beside the program) exports the same functions: a CPU
// device only, with an "RT" filter that denoises a path-traced colour image with optional albedo and
// normal images, and the same filter used as a prefilter of an albedo or a normal image alone.

#include <cstddef>

extern "C" {

typedef struct OIDNDeviceImpl* OIDNDevice;
typedef struct OIDNBufferImpl* OIDNBuffer;
typedef struct OIDNFilterImpl* OIDNFilter;

typedef enum {
  OIDN_DEVICE_TYPE_DEFAULT = 0,
  OIDN_DEVICE_TYPE_CPU = 1,
  OIDN_DEVICE_TYPE_SYCL = 2,
  OIDN_DEVICE_TYPE_CUDA = 3,
  OIDN_DEVICE_TYPE_HIP = 4,
} OIDNDeviceType;

typedef enum {
  OIDN_ERROR_NONE = 0,
  OIDN_ERROR_UNKNOWN = 1,
  OIDN_ERROR_INVALID_ARGUMENT = 2,
  OIDN_ERROR_INVALID_OPERATION = 3,
  OIDN_ERROR_OUT_OF_MEMORY = 4,
  OIDN_ERROR_UNSUPPORTED_HARDWARE = 5,
  OIDN_ERROR_CANCELLED = 6,
} OIDNError;

typedef enum {
  OIDN_FORMAT_UNDEFINED = 0,
  OIDN_FORMAT_FLOAT = 1,
  OIDN_FORMAT_FLOAT2 = 2,
  OIDN_FORMAT_FLOAT3 = 3,
  OIDN_FORMAT_FLOAT4 = 4,
} OIDNFormat;

// Called during execution with the part done (0..1); returning false cancels the execution.
typedef bool (*OIDNProgressMonitorFunction)(void* userPtr, double n);

bool oidnIsCUDADeviceSupported(int deviceID);
OIDNDevice oidnNewDevice(OIDNDeviceType type);
OIDNDevice oidnNewDeviceByLUID(const void* luid);
void oidnCommitDevice(OIDNDevice device);
int oidnGetDeviceInt(OIDNDevice device, const char* name);
OIDNError oidnGetDeviceError(OIDNDevice device, const char** outMessage);
void oidnReleaseDevice(OIDNDevice device);

OIDNBuffer oidnNewBuffer(OIDNDevice device, std::size_t byteSize);
void oidnWriteBuffer(OIDNBuffer buffer, std::size_t byteOffset, std::size_t byteSize, const void* srcHostPtr);
void oidnReadBuffer(OIDNBuffer buffer, std::size_t byteOffset, std::size_t byteSize, void* dstHostPtr);
void oidnReleaseBuffer(OIDNBuffer buffer);

OIDNFilter oidnNewFilter(OIDNDevice device, const char* type);
void oidnSetFilterImage(OIDNFilter filter, const char* name, OIDNBuffer buffer, OIDNFormat format, std::size_t width,
                        std::size_t height, std::size_t byteOffset, std::size_t pixelByteStride,
                        std::size_t rowByteStride);
void oidnSetFilterBool(OIDNFilter filter, const char* name, bool value);
void oidnSetFilterInt(OIDNFilter filter, const char* name, int value);
void oidnSetFilterFloat(OIDNFilter filter, const char* name, float value);
void oidnSetFilterProgressMonitorFunction(OIDNFilter filter, OIDNProgressMonitorFunction func, void* userPtr);
void oidnCommitFilter(OIDNFilter filter);
void oidnExecuteFilter(OIDNFilter filter);
void oidnReleaseFilter(OIDNFilter filter);

}  // extern "C"
