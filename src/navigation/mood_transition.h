#pragma once

// Lighting transitions: when a camera or a mood changes the lighting, the drawn frames blend from
// what was shown to the new lighting over a short, eased time. Here are the records of a transition
// and the blends of its three parts (the lighting record, the light overrides and the material
// overrides); the application's members start and step it.

#include <cstdint>
#include <vector>

#include "documents/lighting_settings.h"
#include "documents/material_overrides.h"
#include "documents/viewer_lights.h"

// A lighting record with its light-override and material-override lists.
struct LightingState {
  LightingSettings settings;
  std::vector<LightOverride> lights;
  std::vector<MaterialOverride> materials;
};

// The running (or last) transition of the application.
struct MoodTransition {
  LightingState from;
  float durationSeconds = 0.5f;
  std::uint8_t curve = 0;  // 0 smooth, 1 linear, 2 easeIn, 3 easeOut
  double startSeconds = 0.0;  // steady clock
  bool active = false;
  bool previousFrameBlended = false;
  // What the blend last handed to the renderer.
  std::vector<LightOverride> handedLights;
  std::vector<MaterialOverride> handedMaterials;
};

LightingState copyLightingState(const LightingSettings& settings, const std::vector<LightOverride>& lights,
                                const std::vector<MaterialOverride>& materials);

// Two states differ: the records byte for byte, or either list entry by entry.
bool lightingStatesDiffer(const LightingState& a, const LightingState& b);

// The eased value of a progress (NaN and infinities count as 1; clamped to 0..1) on a curve.
float easeTransition(float progress, std::uint8_t curve);

// exp(ln a + (ln b - ln a) t) when both are above 0, else a + (b - a) t.
float lerpGeometric(float a, float b, float t);

// The record at the eased value e: fields outside the environment and look groups (and
// localLightGain) take the target at once; switch fields jump at 0.5, geometric fields blend on a
// logarithmic scale, angles the short way round, the rest linearly.
LightingSettings lerpLightingFields(const LightingSettings& from, const LightingSettings& to, float e);

// Light overrides paired by id (the result sorted by id); a missing side is the default entry.
std::vector<LightOverride> blendLightOverrides(const std::vector<LightOverride>& from,
                                               const std::vector<LightOverride>& to, float e);

// Material overrides paired by layer (the result sorted by layer); a missing side is the default entry.
std::vector<MaterialOverride> blendMaterialOverrides(const std::vector<MaterialOverride>& from,
                                                     const std::vector<MaterialOverride>& to, float e);
