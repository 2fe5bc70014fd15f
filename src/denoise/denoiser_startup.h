#pragma once

// The background start-up of the viewport denoiser: right after a scene is ready, a thread of its own
// builds the NRD instance, then the upscaler context, then reads the DLSS
// availability report, while the UI thread goes on drawing. The UI thread takes the results over from
// the shared record.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "denoise/fsr_upscaler.h"
#include "denoise/ngx_status.h"
#include "denoise/nrd_denoiser.h"

class Renderer;

struct DenoiserStartup {
  std::mutex mutex;                // guards every other field
  std::condition_variable change;  // notified when the NRD result is in and when the job ends
  bool nrdDone = false;
  bool allDone = false;
  NrdDenoiserPtr nrd{nullptr, &deleteNrdDenoiser};
  FsrUpscalerPtr fsr{nullptr, &deleteFsrUpscaler};
  bool fsrDone = false;
  NgxStatus ngxStatus;
  bool ngxStatusDone = false;
  std::uint32_t width = 0;  // the renderer's output size when the job started
  std::uint32_t height = 0;
  std::thread thread;
};

// True when the compose kernel (and, for a renderer that traces with the delta kernels, its delta
// kernel) has a finished pipeline.
bool denoiserKernelsPresent(Renderer& renderer);
