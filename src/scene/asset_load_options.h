#pragma once

// Load options of a scene, read from the environment.

#include <cstdint>
#include <string>
#include <string_view>

struct AssetLoadOptions {
  std::uint8_t model = 0;  // 0 unrecognised, 1 prepared, 2 records
  bool textureService = false;
  bool graphShader = false;
  bool surfaceShader = false;
  bool reflectionBitmapsEnabled = false;
  std::int32_t inplaceRefine = 0;
};

// The variable's value cut of blanks and tabs at both ends, ASCII letters in lower case; empty when
// the variable is missing or 64 characters or longer.
std::string readEnvironmentWord(std::string_view name);

AssetLoadOptions assetLoadOptionsFromEnvironment();
bool loadModelIsPrepared();
