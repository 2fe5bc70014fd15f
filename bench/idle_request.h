#pragma once

// The filter request the idle-denoise worker makes of a snapshot: colour and the auxiliary buffer's
// albedo and normal (four floats a pixel each, the albedo first), high quality, HDR, cleaned albedo and
// normal.

#include <cstddef>

#include "denoise/oidn_denoiser.h"

namespace bench {

inline OidnFilterRequest idleFilterRequest(int width, int height, const float* color, const float* aux) {
  OidnFilterRequest request;
  request.width = width;
  request.height = height;
  request.color = color;
  request.albedo = aux;
  request.normal = aux + static_cast<std::size_t>(width) * height * 4;
  request.colorChannels = request.albedoChannels = request.normalChannels = 4;
  request.hdr = true;
  request.cleanAux = true;
  request.quality = 0;
  return request;
}

}  // namespace bench
