/*
 * Builds a lighting record for round-trip tests, in which a setting dropped by the writer or the
 * reader shows up as a difference. It walks the key tables with one running index, picks an
 * in-range value for each row, and then sets by hand the fields that need a particular value.
 * Image and LUT ids come from the caller, because they stand for paths in the registries.
 */
#include "document_test_support.h"

#include <cmath>

#include "documents/lighting_json.h"
#include "platform/half_float.h"

namespace doctest {

namespace {

// A value inside [minimum, maximum] different from the default, distinct per row.
float spread(int index, float minimum, float maximum, float defaultValue, bool whole) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The fraction lies between 0.05 and 0.93. For index 0 and a range of 0 to 8 the first try
    // gives 0.4; a whole field rounds that to 0, and if 0 is the default, the next try uses 0.16
    // and gives 1.
    double fraction = ((index * 37 + attempt * 11) % 89 + 5) / 100.0;
    double value = minimum + (static_cast<double>(maximum) - minimum) * fraction;
    float f = whole ? std::round(static_cast<float>(value)) : static_cast<float>(value);
    if (f != defaultValue && f >= minimum && f <= maximum) return f;
  }
  return defaultValue == maximum ? minimum : maximum;
}

template <typename Table>
void spreadTable(LightingSettings& s, const Table& table, int& index, std::initializer_list<float LightingSettings::*> whole) {
  for (const auto& row : table) {
    bool isWhole = false;
    for (auto field : whole) isWhole = isWhole || field == row.field;
    float defaultValue = defaultLightingSettings().*row.field;
    s.*row.field = spread(index++, row.minimum, row.maximum, defaultValue, isWhole);
  }
}

}  // namespace

LightingSettings everyFieldAway(float imageId1, float imageId2, float imageId3, float imageId4, float lutId) {
  LightingSettings s;
  int index = 0;
  spreadTable(s, mainKeyTable, index, {});
  spreadTable(s, lensKeyTable, index, {});
  spreadTable(s, panoramaKeyTable, index,
              {&LightingSettings::panoramaMode, &LightingSettings::stereoLayout, &LightingSettings::stereoPoleMethod});
  s.panoramaMode = 3.0f;
  spreadTable(s, bouncesKeyTable, index, {});
  spreadTable(s, backplateKeyTable, index,
              {&LightingSettings::backplateMode, &LightingSettings::backplateFit, &LightingSettings::backplateFlip});
  spreadTable(s, cloudKeyTable, index, {&LightingSettings::cloudsEnabled, &LightingSettings::cloudShadows});
  spreadTable(s, atmosphereKeyTable, index,
              {&LightingSettings::fogEnabled, &LightingSettings::aerialEnabled, &LightingSettings::fogMultiple});
  for (const auto& row : postKeyTable) {
    // Rows of another kind hold image ids, which are assigned from the parameters below.
    if (row.kind != 0) continue;
    s.*row.field = spread(index++, row.minimum, row.maximum, row.defaultValue, false);
  }
  s.glareEnabled = 1.0f;
  s.glareMode = 1.0f;
  s.lightSampler = 1.0f;
  s.lightTreeCandidates = 17.0f;
  s.cloudWindSpeed = 3.5f;
  s.cloudTime = 1234.5f;
  s.skyModel = 3.0f;
  s.domeFiniteRadius = 2500.0f;
  s.domeFiniteCameraHeight = 1.75f;
  s.domeFiniteGroundZ = -3.25f;
  s.domeFiniteBlend = 0.625f;
  // X sits in the low 16 bits and Y in the high 16. Half precision stores 1234.567 as 1235 and
  // 100.3 as 100.3125, so the record already holds values that survive a round trip.
  s.domeFiniteCentre = platform::floatToHalf(1234.567f) | (static_cast<std::uint32_t>(platform::floatToHalf(100.3f)) << 16);
  s.daylightBalance = -2.5f;
  s.sunColorMode = 1.0f;
  s.environmentFlip = 1.0f;
  s.sunDiscInvisible = 1.0f;
  s.backplateId = imageId1;
  s.lensDirtId = imageId2;
  s.watermarkId = imageId3;
  s.glareObstacleId = imageId4;
  s.lutId = lutId;
  return s;
}

}  // namespace doctest
