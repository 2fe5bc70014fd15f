#pragma once

// The --warm-shaders mode: compiles every installed kernel into the pipeline cache ahead of the first
// run, stopped by a watchdog after 20 minutes.

// Ends the process itself with exit code 0 (every kernel compiled) or 1 (a kernel or the NRD warm-up
// failed); returns 1 when the warm-up could not run at all.
int warmShaders();

// Sleeps 20 minutes on the process clock, then logs and ends the process with exit code 0.
void warmShadersWatchdog();

// Builds and drops the NRD pipelines on the registry's device to warm the driver's shader cache.
// Returns the seconds taken, or -1 when the registry has no device.
double warmNrdPipelines();

// The warm-up mode's worker count for a machine: hardware threads clamped to 4 to 18, minus 2.
unsigned warmShadersThreadCount(unsigned hardwareThreads);
