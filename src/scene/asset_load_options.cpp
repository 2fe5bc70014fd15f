/*
 * Turns environment words into an AssetLoadOptions, reading the model first because it decides the
 * defaults of the other switches. Each call reads the environment afresh.
 */
#include "scene/asset_load_options.h"

#include "platform/environment.h"
#include "platform/text.h"

std::string readEnvironmentWord(std::string_view name) {
  const std::string value = platform::environmentString(name, 64, platform::EnvUnits::bytes);
  // A value of blanks alone shrinks to the empty word, which selects model 2 below.
  std::size_t begin = 0, end = value.size();
  while (begin < end && (value[begin] == ' ' || value[begin] == '\t')) ++begin;
  while (end > begin && (value[end - 1] == ' ' || value[end - 1] == '\t')) --end;
  return platform::asciiFold(std::string_view(value).substr(begin, end - begin));
}

AssetLoadOptions assetLoadOptionsFromEnvironment() {
  AssetLoadOptions o;
  const std::string model = readEnvironmentWord("HALVANE_LOAD_MODEL");
  if (model == "prepared") o.model = 1;
  else if (model == "records" || model.empty()) o.model = 2;
  else o.model = 0;

  const std::string refine = readEnvironmentWord("HALVANE_INPLACE_REFINE");
  // Anything but a single digit 0 to 2 falls back to the model's default: 2 for records, 1
  // otherwise.
  if (refine == "0" || refine == "1" || refine == "2") o.inplaceRefine = refine[0] - '0';
  else o.inplaceRefine = o.model == 2 ? 2 : 1;

  if (o.model == 2) {
    // Under model 2 the switches are on unless set to 0, and the last three stay off without the
    // texture service.
    o.textureService = readEnvironmentWord("HALVANE_TEXTURE_SERVICE") != "0";
    if (o.textureService) {
      o.graphShader = readEnvironmentWord("HALVANE_GRAPH_SHADER") != "0";
      o.surfaceShader = readEnvironmentWord("HALVANE_SURFACE_SHADER") != "0";
      o.reflectionBitmapsEnabled = readEnvironmentWord("HALVANE_REFLECTION_BITMAPS") != "0";
    }
  } else if (o.model == 0) {
    // Here each switch is independent and needs an explicit 1; model 1 leaves all four off.
    o.textureService = readEnvironmentWord("HALVANE_TEXTURE_SERVICE") == "1";
    o.graphShader = readEnvironmentWord("HALVANE_GRAPH_SHADER") == "1";
    o.surfaceShader = readEnvironmentWord("HALVANE_SURFACE_SHADER") == "1";
    o.reflectionBitmapsEnabled = readEnvironmentWord("HALVANE_REFLECTION_BITMAPS") == "1";
  }
  return o;
}

bool loadModelIsPrepared() { return assetLoadOptionsFromEnvironment().model == 1; }
