/*
 * Turns environment variables into typed renderer settings. The public readers share one bounded
 * text read and differ only in how they judge the text; the two record builders call them field by
 * field and pass the defaults for numbers as arguments. The builders keep nothing between calls,
 * so calling one again reads the environment again, while the timing switch holds its first
 * answer.
 */
#include "renderer/renderer_switches.h"

#include <algorithm>
#include <string>

#include "platform/environment.h"
#include "platform/text.h"
#include "renderer/renderer.h"

namespace renderer_switches {

namespace {
namespace renderer_switches_local {

// The value as a fixed buffer of bufferBytes bytes reads it (empty when unset or too long).
std::string read(std::string_view name, std::size_t bufferBytes) {
  return platform::environmentString(name, bufferBytes, platform::EnvUnits::bytes);
}

constexpr std::size_t kSwitchBuffer = 4;
constexpr std::size_t kNumberBuffer = 16;

}  // namespace renderer_switches_local
}  // namespace

// An unset value arrives here as '\0', which differs from '0' and so leaves the switch on; the
// same '\0' fails the '1' test of onSwitch and leaves that one off.
bool offSwitch(std::string_view name) { return firstCharacter(name) != '0'; }

bool onSwitch(std::string_view name) { return firstCharacter(name) == '1'; }

bool exactSwitch(std::string_view name) {
  return renderer_switches_local::read(name, renderer_switches_local::kSwitchBuffer) == "1";
}

char firstCharacter(std::string_view name) {
  const std::string value = renderer_switches_local::read(name, renderer_switches_local::kSwitchBuffer);
  return value.empty() ? '\0' : value[0];
}

float numberFloat(std::string_view name, float defaultValue) {
  const std::string value = renderer_switches_local::read(name, renderer_switches_local::kNumberBuffer);
  if (value.empty()) return defaultValue;
  const platform::DoubleParse parsed = platform::parseDoublePrefix(value);
  // The default is for an empty value only: text that does not parse, such as "abc", gives 0
  // instead.
  if (parsed.status == platform::ParseStatus::invalid) return 0.0f;
  return static_cast<float>(parsed.value);
}

std::int64_t numberInt(std::string_view name, std::int64_t defaultValue) {
  const std::string value = renderer_switches_local::read(name, renderer_switches_local::kNumberBuffer);
  if (value.empty()) return defaultValue;
  const platform::IntParse parsed = platform::parseIntPrefix(value);
  if (parsed.status == platform::ParseStatus::invalid) return 0;
  return parsed.value;
}

// For 64 the loop passes 2, 4, 8, 16, 32 and 64, then stops at 128 with a count of 6. The shift is
// done in 64 bits because its last step, 2 << 30, is already too big for a signed 32-bit integer.
std::uint32_t powerOfTwoExponent(std::int64_t value) {
  std::uint32_t count = 0;
  while (count < 31 && (std::int64_t{2} << count) <= value) ++count;
  return count;
}

}  // namespace renderer_switches

FogPassSettings readFogPassSettings() {
  using namespace renderer_switches;
  FogPassSettings s;
  // The default 4 gives exponent 2; a value of 100 gives 6 and is cut to 3.
  s.blockExponent = std::min<std::uint32_t>(powerOfTwoExponent(numberInt("HALVANE_FOG_PASS_BLOCK", 4)), 3);
  s.coarseExponent = std::clamp<std::uint32_t>(powerOfTwoExponent(numberInt("HALVANE_FOG_PASS_COARSE", 64)), 1, 7);
  // Clamping comes before the unsigned cast, so -1 becomes 0 and not a huge depth.
  s.depth = static_cast<std::uint32_t>(std::clamp<std::int64_t>(numberInt("HALVANE_FOG_PASS_DEPTH", 0), 0, 15));
  s.samples = static_cast<std::uint32_t>(std::clamp<std::int64_t>(numberInt("HALVANE_FOG_PASS_SAMPLES", 2), 0, 3));
  s.secondaryPaths = numberInt("HALVANE_FOG_PASS_PATHS", 1) != 0;
  s.throughGlass = numberInt("HALVANE_FOG_PASS_GLASS", 0) != 0;
  return s;
}

bool rendererTimingEnabled() {
  static const bool enabled = renderer_switches::onSwitch("HALVANE_ASSET_TIMING");
  return enabled;
}

TuningSwitches TuningSwitches::read() {
  using namespace renderer_switches;
  TuningSwitches s;
  s.dlssGlassGuides = offSwitch("HALVANE_DLSS_GLASS_GUIDES");
  s.idleFrameMs = numberFloat("HALVANE_IDLE_FRAME_MS", 24.0f);
  s.idleFrameSettledMs = numberFloat("HALVANE_IDLE_FRAME_SETTLED_MS", 64.0f);
  s.hqBands = offSwitch("HALVANE_HQ_BANDS");
  // A value of "2" also passes the offSwitch test above, so forced bands are enabled bands too.
  s.hqBandsForced = firstCharacter("HALVANE_HQ_BANDS") == '2';
  s.idleTwoStage = onSwitch("HALVANE_IDLE_TWO_STAGE");
  s.idleEnterStreaming = onSwitch("HALVANE_IDLE_ENTER_STREAMING");
  s.softTextureArrival = offSwitch("HALVANE_STREAM_SOFT_ARRIVAL");
  s.idleFinalDepth = offSwitch("HALVANE_IDLE_FINAL_DEPTH");
  s.fogPass = exactSwitch("HALVANE_FOG_PASS");
  s.fogPassSettings = readFogPassSettings();
  s.liveHistory = offSwitch("HALVANE_LIVE_HISTORY");
  const char level = firstCharacter("HALVANE_FOG_INTERACTIVE");
  // Both an unset value and a character outside '0' to '3' select level 3.
  s.fogInteractiveLevel = level >= '0' && level <= '3' ? static_cast<std::uint32_t>(level - '0') : 3;
  s.restFinalDepth = offSwitch("HALVANE_REST_FINAL_DEPTH");
  s.rrEnergyRest = onSwitch("HALVANE_RR_ENERGY_REST");
  s.navFinalDepth = onSwitch("HALVANE_NAV_FINAL_DEPTH");
  s.navLightCache = onSwitch("HALVANE_NAV_LIGHT_CACHE");
  s.idleNeeVisibility = offSwitch("HALVANE_IDLE_NEE_VISIBILITY");
  return s;
}
