#pragma once

// Reading and writing LightingSettings and its sections as JSON objects. Readers start from the
// record they are given (defaults plus earlier sections) and raise std::runtime_error with the
// section's message at the first invalid value; writers add keys to the object being built and
// refuse an invalid value with "Cannot save invalid ...".

#include "documents/lighting_settings.h"
#include "documents/settings_records.h"
#include "platform/json.h"

// The whole record, in the fixed section order.
LightingSettings readLightingSettings(const platform::Json& object);
platform::Json writeLightingSettings(const LightingSettings& settings);

// Environment sections.
void readBackplate(const platform::Json& object, LightingSettings& settings);
void readClouds(const platform::Json& object, LightingSettings& settings);
void readAtmosphere(const platform::Json& object, LightingSettings& settings);
void readFiniteDome(const platform::Json& object, LightingSettings& settings);
void readEnvironmentFlags(const platform::Json& object, LightingSettings& settings);
void writeBackplate(platform::Json& object, const LightingSettings& settings);
void writeClouds(platform::Json& object, const LightingSettings& settings);
void writeAtmosphere(platform::Json& object, const LightingSettings& settings);
void writeFiniteDome(platform::Json& object, const LightingSettings& settings);
void writeEnvironmentFlags(platform::Json& object, const LightingSettings& settings);

void readSunLocation(const platform::Json& object, SunLocation& location);
platform::Json writeSunLocation(const SunLocation& location);
CameraEnvironment readCameraEnvironment(const platform::Json& object);
platform::Json writeCameraEnvironment(const CameraEnvironment& environment);

// Lens, image and post sections.
void readLensAndPanorama(const platform::Json& object, LightingSettings& settings);
void writeLensAndPanorama(platform::Json& object, const LightingSettings& settings);
void readBouncesAndPost(const platform::Json& object, LightingSettings& settings);
void writeBouncesAndPost(platform::Json& object, const LightingSettings& settings);
void readPostSettings(const platform::Json& object, LightingSettings& settings);
void writePostSettings(platform::Json& object, const LightingSettings& settings);

// A camera's post override: only postFieldGroup and the physical-exposure fields come from the
// document.
LightingSettings readPostOverride(const platform::Json& object);
platform::Json writePostOverride(const LightingSettings& settings);

ClaySettings readClaySettings(const platform::Json& object);

