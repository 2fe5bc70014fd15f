#pragma once

// The --warm-shaders mode: compiles every kernel pipeline for this GPU ahead of the first run.

// Returns the process exit code.
int warmShaders();
