#pragma once

// Viewer lights as the light buffer takes them: each one converted into the common light record, the
// power of an "ies" light turned into an intensity through its profile.

#include <array>
#include <vector>

#include "documents/viewer_lights.h"
#include "scene/light_record.h"

// Linear sRGB of a black body at the temperature (kelvin, clamped to 1667..25000), luminance 1.
std::array<double, 3> temperatureColor(double kelvin);

// The light record of a viewer light; an "ies" light still needs its profile's flux for its intensity.
LightRecord makeViewerLightRecord(const ViewerLight& light);

// The records of a viewer-light list: one per light, and the IES blocks of its "ies" lights (24 floats a
// record, one block per profile file).
struct ViewerLightRecords {
  std::vector<LightRecord> records;
  std::vector<LightDataRecord> iesRecords;
};

// Checks and converts a list: throws "Too many viewer lights" above 256 lights, "Invalid viewer light"
// for a light that fails the checks, and the analytic-light check's failure for a bad record. An IES
// file that cannot be read is logged ("VIEWER LIGHT IES skipped reason=...") and its lights get
// intensity 0.
ViewerLightRecords viewerLightRecordsOf(const std::vector<ViewerLight>& lights);
