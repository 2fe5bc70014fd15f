#include "denoise/dlss_feature.h"

std::uint64_t dlssFeatureMemoryBytes(const DlssFeature* feature) { return feature ? feature->memoryBytes : 0; }

void releaseDlssFeature(DlssFeature* holder) { delete holder; }
