#pragma once

// Photometric profiles in the IES LM-63 text format: the subset the renderer reads (type C
// photometry, no external tilt file), resampled to a fixed grid of 181 vertical angles (1-degree
// steps) by 1 or 73 horizontal angles (5-degree steps), packed as a float block of the light buffer,
// and the flux of the normalised distribution. Every failure is a std::runtime_error.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

struct IesProfile {
  std::vector<double> verticalAngles;    // degrees, strictly rising
  std::vector<double> horizontalAngles;  // degrees, strictly rising
  std::vector<double> candela;           // at least 0, scaled; for each horizontal angle all vertical angles
};

struct ResampledIesProfile {
  std::int32_t verticalCount = 181;
  std::int32_t horizontalCount = 1;  // 1 or 73
  std::vector<double> values;        // horizontal sample j, vertical sample i at j x 181 + i
};

// The file's profile; "Cannot open the IES file", "IES file too large" (above 16 MiB) or a parse failure.
IesProfile readIesFile(const std::filesystem::path& path);

IesProfile parseIesProfile(std::string_view text);

ResampledIesProfile resampleIesProfile(const IesProfile& profile);

// 181.0, H, 0, 0, then the values divided by their maximum; "IES profile emits no light" when that
// maximum is not above 0.
std::vector<float> packIesProfile(const ResampledIesProfile& profile);

// The integral of the normalised distribution over the sphere (4 pi for a uniform one); 0 when the
// profile emits nothing.
double iesProfileFlux(const ResampledIesProfile& profile);
