/*
 * Turns the short texts that describe a final render into checked values, and light-select groups
 * back into text. The list parsers share one scheme: splitAt cuts the text, trimBlanks strips each
 * piece, empty pieces are skipped, and refuseArgument throws as soon as a check fails, so a caller
 * gets a complete result or an exception. parseOutputOptions hands each value to a keyword table
 * or a smaller parser and stores light selections in the one spelling that formatLightSelect
 * writes. parseRegion and resolveOutputPath work apart from it. No state is kept between calls.
 */
#include "documents/render_outputs.h"

#include <algorithm>
#include <stdexcept>

#include "documents/json_access.h"
#include "platform/text.h"

// The position of a row is the element's index, which parseRenderElements returns and jobs store,
// so moving a row changes what an existing index means. Row 0 has to stay the beauty image, as the
// parser leaves it out of its result. One row too few would still compile and leave null name
// pointers at the end. A display name must not contain a comma, because the parser cuts its text
// at commas before it compares names.
const std::array<RenderElementInfo, kRenderElementCount> kRenderElements = {{
    {"Beauty", "beauty", false},
    {"Diffuse filter", "diffuse", true},
    {"Lighting", "lighting", false},
    {"GI", "gi", false},
    {"Reflection", "reflection", false},
    {"Refraction", "refraction", false},
    {"Self-illumination", "selfillum", false},
    {"Normals", "normals", true},
    {"Z-depth", "zdepth", true},
    {"Alpha", "alpha", true},
    {"Object ID", "objectid", true},
    {"Material ID", "materialid", true},
    {"Specular", "specular", false},
    {"Ambient occlusion", "ao", true},
    {"Cryptomatte object", "cryptoobject", true},
    {"Cryptomatte material", "cryptomaterial", true},
    {"Cryptomatte asset (layer)", "cryptoasset", true},
    {"Velocity (motion vectors)", "velocity", true},
    {"Object color (wire)", "wirecolor", true},
    {"Raw lighting", "rawlighting", false},
    {"Raw GI", "rawgi", false},
    {"Reflection filter", "reflectionfilter", true},
    {"Refraction filter", "refractionfilter", true},
    {"Raw reflection", "rawreflection", false},
    {"Raw refraction", "rawrefraction", false},
    {"Lighting without shadows", "unshadowed", false},
    {"Shadows", "shadows", false},
    {"World position (P)", "worldposition", true},
    {"MultiMatte", "multimatte", true},
}};

namespace {
namespace render_outputs_local {

// Being noreturn, it lets parseOptionFlag end without a return value, and code after a check can
// rely on the bad case being gone.
[[noreturn]] void refuseArgument(const std::string& message) { throw std::invalid_argument(message); }

// Blanks (U+0020 only) cut from both ends.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Splits at every separator; empty pieces are kept (callers skip them after trimming).
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  // The pieces are views into the caller's text and stay valid only as long as it does. There is
  // one piece more than there are separators: "a,,b" gives "a", "" and "b", and an empty text
  // gives one empty piece.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool isDigits(std::string_view text, std::size_t minimum, std::size_t maximum) {
  // The length has to be checked as well, because all_of is true for an empty range; a minimum of
  // 1 is what refuses an empty text.
  if (text.size() < minimum || text.size() > maximum) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 1 to 6 decimal digits; false otherwise.
bool readSmallNumber(std::string_view value, std::int64_t& out) {
  // Six digits are at most 999999, so callers can narrow the result to 32 bits without overflow. A
  // sign is not a digit, so "-1" and "+5" fail.
  if (!isDigits(value, 1, 6)) return false;
  return platform::parseInt(value, out);
}

// A plain decimal number: sign, digits, fraction and exponent only (no hexadecimal, no words).
bool readDecimal(std::string_view value, double& out) {
  if (value.empty()) return false;
  // This filter runs before parseDouble so that "inf", "nan" and "0x10" are turned away whatever
  // parseDouble itself accepts. It looks at single characters, not their order: "1e-3" and "1-2"
  // both get past it, and parseDouble decides on them.
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
  });
  return plain && platform::parseDouble(value, out);
}

template <typename T>
struct Keyword {
  const char* text;
  T value;
};

// The comparison is exact, so the caller must fold the text first and the tables must hold
// lower-case words. T is deduced from both the table and out, so a table needs the very type of
// the option field it fills. Without a match, out keeps its value.
template <typename T, std::size_t N>
bool matchKeyword(std::string_view lowered, const Keyword<T> (&table)[N], T& out) {
  for (const auto& k : table) {
    if (lowered == k.text) {
      out = k.value;
      return true;
    }
  }
  return false;
}

}  // namespace render_outputs_local
}  // namespace

// --- Render elements -----------------------------------------------------------------------------

std::vector<int> parseRenderElements(std::string_view text) {
  // One flag per element removes duplicates and puts the result in ascending order, whatever the
  // order of the text. For example, "zdepth, Diffuse filter, beauty, ZDEPTH" sets flags 8, 1 and
  // 0, and the last loop, which starts at 1, returns 1 and 8.
  std::array<bool, kRenderElementCount> listed{};
  for (const std::string_view raw : render_outputs_local::splitAt(text, ',')) {
    const std::string_view piece = render_outputs_local::trimBlanks(raw);
    if (piece.empty()) continue;
    // Short names first, then display names.
    int found = -1;
    for (int i = 0; i < kRenderElementCount && found < 0; ++i) {
      if (platform::asciiEqualsIgnoreCase(piece, kRenderElements[i].shortName)) found = i;
    }
    for (int i = 0; i < kRenderElementCount && found < 0; ++i) {
      if (platform::asciiEqualsIgnoreCase(piece, kRenderElements[i].displayName)) found = i;
    }
    if (found < 0) render_outputs_local::refuseArgument("Unknown render element: " + narrowForMessage(piece));
    listed[static_cast<std::size_t>(found)] = true;
  }
  std::vector<int> result;
  for (int i = 1; i < kRenderElementCount; ++i) {
    if (listed[static_cast<std::size_t>(i)]) result.push_back(i);
  }
  return result;
}

// --- Output options ------------------------------------------------------------------------------

std::int32_t parseOptionInteger(std::string_view value, std::int32_t minimum, std::int32_t maximum,
                                std::string_view name) {
  // There are two kinds of refusal. With the bounds 1 to 10 of the frame padding, "x" and
  // "1234567" are "Invalid" because they are not 1 to 6 digits, while "11" is "out of range". An
  // upper bound above 999999 could not be reached without raising the digit limit in
  // readSmallNumber.
  std::int64_t number = 0;
  if (!render_outputs_local::readSmallNumber(value, number)) render_outputs_local::refuseArgument("Invalid output " + std::string(name));
  if (number < minimum || number > maximum) render_outputs_local::refuseArgument("Output " + std::string(name) + " out of range");
  return static_cast<std::int32_t>(number);
}

// Just these four words count, in either case, so an empty value or "yes" is refused and not read
// as false.
bool parseOptionFlag(std::string_view value, std::string_view name) {
  const std::string lowered = platform::asciiFold(value);
  if (lowered == "1" || lowered == "true") return true;
  if (lowered == "0" || lowered == "false") return false;
  render_outputs_local::refuseArgument("Invalid output " + std::string(name));
}

void validateNamingPattern(std::string_view pattern) {
  // An empty pattern passes although it lacks <element>; it equals the default of
  // RenderOutputOptions::namingPattern.
  if (pattern.empty()) return;
  if (platform::utf16Length(pattern) > 200) render_outputs_local::refuseArgument("Output naming pattern is longer than 200 characters");
  if (pattern.find("<element>") == std::string_view::npos) render_outputs_local::refuseArgument("Output naming pattern needs <element>");
  // The known tokens are cut out of a copy and the remainder is checked, so a '<' or '>' that is
  // left over means an unknown or broken token. "<name>_<element>" leaves "_" and passes;
  // "<shot>_<element>" leaves "<shot>_" and is refused.
  std::string rest(pattern);
  for (const std::string_view token : {std::string_view("<name>"), std::string_view("<element>"),
                                       std::string_view("<frame>")}) {
    // After an erase the following text has moved up to the same position, so the search goes on
    // from there; stepping forward would miss the second token of "<frame><frame>".
    for (std::size_t at = rest.find(token); at != std::string::npos; at = rest.find(token, at)) {
      rest.erase(at, token.size());
    }
  }
  for (const char c : rest) {
    // char may be signed. Without the cast, the bytes of non-ASCII UTF-8 characters would be
    // negative, fall below 0x20 and be refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("\"<>:/\\|?*;").find(c) != std::string_view::npos) {
      render_outputs_local::refuseArgument("Output naming pattern has an invalid character or unknown token");
    }
  }
}

namespace {
namespace render_outputs_local {

bool isGroupNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Tracks what the whole light-select value has selected so far.
struct SelectionSeen {
  std::array<bool, 5> whole{};  // sun, environment, emissive, all scene lights, all viewer lights
  std::vector<std::uint32_t> sceneLights;
  std::vector<std::uint32_t> viewerLights;

  // Looks up and records in one step, so a second call with the same index returns false. Scene
  // and viewer lights are passed in as separate lists, so L3 and U3 do not clash.
  static bool firstTime(std::vector<std::uint32_t>& seen, std::uint32_t index) {
    if (std::find(seen.begin(), seen.end(), index) != seen.end()) return false;
    seen.push_back(index);
    return true;
  }
};

// Adds one member to the group after checking it against seen, which spans all groups of the
// value: "A=sun|B=sun" and "A=sun,sun" are both refused. Words with the same meaning share a slot,
// so "env" and "sky" clash as well.
void selectMember(std::string_view member, LightSelectGroup& group, SelectionSeen& seen) {
  const std::string lowered = platform::asciiFold(member);
  const auto twice = [&] { refuseArgument("Light select member in two groups: " + narrowForMessage(member)); };
  const auto wholeMember = [&](std::size_t slot, bool& field) {
    if (seen.whole[slot]) twice();
    seen.whole[slot] = true;
    field = true;
  };
  if (lowered == "sun") return wholeMember(0, group.sun);
  if (lowered == "env" || lowered == "environment" || lowered == "sky") return wholeMember(1, group.environment);
  if (lowered == "emissive" || lowered == "selfillum") return wholeMember(2, group.emissive);
  if (lowered == "lights") return wholeMember(3, group.allSceneLights);
  if (lowered == "user") return wholeMember(4, group.allViewerLights);
  std::int64_t index = 0;
  // The whole words are tested earlier, so "lights" and "user" never get here. "L12" is folded to
  // "l12" and its "12" becomes scene light 12; "U0" becomes viewer light 0. A lone "L", or "Lx",
  // falls through to the refusal below. The index is not compared with the lights that exist.
  if (lowered.size() > 1 && (lowered[0] == 'l' || lowered[0] == 'u') &&
      readSmallNumber(std::string_view(lowered).substr(1), index)) {
    const auto light = static_cast<std::uint32_t>(index);
    const bool scene = lowered[0] == 'l';
    if (!SelectionSeen::firstTime(scene ? seen.sceneLights : seen.viewerLights, light)) twice();
    (scene ? group.sceneLights : group.viewerLights).push_back(light);
    return;
  }
  refuseArgument("Unknown light select member: " + narrowForMessage(member));
}

}  // namespace render_outputs_local
}  // namespace

std::vector<LightSelectGroup> parseLightSelect(std::string_view value) {
  const std::string lowered = platform::asciiFold(value);
  // "auto" and "each" count only when they are the entire value. Blanks around them are not cut,
  // so " auto" is read as a group and refused because it has no '='.
  if (lowered == "auto") {
    std::vector<LightSelectGroup> groups(5);
    groups[0].name = "Sun";
    groups[0].sun = true;
    groups[1].name = "Environment";
    groups[1].environment = true;
    groups[2].name = "Emissive";
    groups[2].emissive = true;
    groups[3].name = "Lights";
    groups[3].allSceneLights = true;
    groups[4].name = "ViewerLights";
    groups[4].allViewerLights = true;
    return groups;
  }
  if (lowered == "each") {
    std::vector<LightSelectGroup> groups(1);
    groups[0].name = "each";
    return groups;
  }
  std::vector<LightSelectGroup> groups;
  render_outputs_local::SelectionSeen seen;
  for (const std::string_view raw : render_outputs_local::splitAt(value, '|')) {
    const std::string_view text = render_outputs_local::trimBlanks(raw);
    if (text.empty()) continue;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) render_outputs_local::refuseArgument("Light select group without '=': " + narrowForMessage(text));
    LightSelectGroup group;
    const std::string_view name = text.substr(0, equals);
    // The allowed characters leave out '|', '=', ',' and ';', so a name cannot break the text that
    // formatLightSelect writes or the option text around it. Blanks beside the '=' are not cut:
    // "Key =sun" has the name "Key " and is refused.
    if (name.empty() || name.size() > 32 || !std::all_of(name.begin(), name.end(), render_outputs_local::isGroupNameChar)) {
      render_outputs_local::refuseArgument("Invalid light select group name: " + narrowForMessage(name));
    }
    // Names that differ only in case count as the same, so "Key=sun|key=env" is refused.
    for (const LightSelectGroup& earlier : groups) {
      if (platform::asciiEqualsIgnoreCase(earlier.name, name)) {
        render_outputs_local::refuseArgument("Duplicate light select group: " + narrowForMessage(name));
      }
    }
    group.name = std::string(name);
    for (const std::string_view rawMember : render_outputs_local::splitAt(text.substr(equals + 1), ',')) {
      const std::string_view member = render_outputs_local::trimBlanks(rawMember);
      // A group may end up without members: "Fill=" is kept as a group that selects nothing.
      if (!member.empty()) render_outputs_local::selectMember(member, group, seen);
    }
    groups.push_back(std::move(group));
  }
  // Checked after the loop because empty pieces are skipped there: "" and " | " both arrive here
  // without a group.
  if (groups.empty()) render_outputs_local::refuseArgument("Light select needs at least one group");
  if (groups.size() > 64) render_outputs_local::refuseArgument("Light select has more than 64 groups");
  return groups;
}

std::string formatLightSelect(const std::vector<LightSelectGroup>& groups) {
  // The per-light mode is one group named "each" that selects nothing; a group that happens to be
  // named "each" but selects lights keeps its members.
  if (groups.size() == 1) {
    const LightSelectGroup& g = groups.front();
    const bool empty = !g.sun && !g.environment && !g.emissive && !g.allSceneLights && !g.allViewerLights &&
                       g.sceneLights.empty() && g.viewerLights.empty();
    if (g.name == "each" && empty) return "each";
  }
  std::string text;
  for (const LightSelectGroup& g : groups) {
    if (!text.empty()) text += '|';
    text += g.name;
    text += '=';
    // Members are written in a fixed order, words first, then scene lights, then viewer lights,
    // each light list in its stored order. "Key=U2,L5,sky" therefore comes back as
    // "Key=env,L5,U2", and parseLightSelect reads that as the same selection.
    std::vector<std::string> members;
    if (g.sun) members.emplace_back("sun");
    if (g.environment) members.emplace_back("env");
    if (g.emissive) members.emplace_back("emissive");
    if (g.allSceneLights) members.emplace_back("lights");
    if (g.allViewerLights) members.emplace_back("user");
    for (const std::uint32_t i : g.sceneLights) members.push_back("L" + platform::formatUInt(i));
    for (const std::uint32_t i : g.viewerLights) members.push_back("U" + platform::formatUInt(i));
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) text += ',';
      text += members[i];
    }
  }
  return text;
}

RenderOutputOptions parseOutputOptions(std::string_view text) {
  // The words are lower case to suit matchKeyword. Several words may share a number: "h265" and
  // "hevc" both store 1, so options that differ only in that spelling compare equal.
  static constexpr render_outputs_local::Keyword<std::uint8_t> kExr[] = {{"none", 0}, {"zips", 1}, {"zip", 2}};
  static constexpr render_outputs_local::Keyword<std::uint8_t> kAlpha[] = {
      {"none", 0}, {"straight", 1}, {"premultiplied", 2}, {"premult", 2}};
  static constexpr render_outputs_local::Keyword<std::int32_t> kColorSpace[] = {{"rec709", 0}, {"srgb", 0}, {"acescg", 1}};
  static constexpr render_outputs_local::Keyword<std::int32_t> kElementFormat[] = {{"auto", 0}, {"same", 1}, {"exr", 2}};
  static constexpr render_outputs_local::Keyword<std::uint8_t> kVideo[] = {
      {"h264", 0}, {"hevc", 1}, {"h265", 1}, {"prores422", 2}, {"prores4444", 3}, {"none", 4}};
  static constexpr render_outputs_local::Keyword<std::uint8_t> kLightSelectMode[] = {
      {"full", 0}, {"direct", 1}, {"indirect", 2}, {"split", 3}};

  RenderOutputOptions options;
  std::vector<std::string> keysSeen;
  for (const std::string_view raw : render_outputs_local::splitAt(text, ';')) {
    // Blanks are cut only at the ends of an option. "depth = 8" gives the key "depth " and is
    // refused as unknown, and "depth= 8" fails because " 8" is not all digits.
    const std::string_view option = render_outputs_local::trimBlanks(raw);
    if (option.empty()) continue;
    // Only the first '=' divides key from value, so a value may hold more of them:
    // "lightselect=Key=sun,L2|Fill=env" has the value "Key=sun,L2|Fill=env".
    const std::size_t equals = option.find('=');
    if (equals == std::string_view::npos) render_outputs_local::refuseArgument("Output option without '=': " + narrowForMessage(option));
    const std::string key = platform::asciiFold(option.substr(0, equals));
    const std::string_view value = option.substr(equals + 1);
    const std::string lowered = platform::asciiFold(value);
    // The folded key is compared, before the value is read, so "depth=8;Depth=8" is refused even
    // though the values agree. Without this check the later option would silently win.
    if (std::find(keysSeen.begin(), keysSeen.end(), key) != keysSeen.end()) {
      render_outputs_local::refuseArgument("Duplicate output option: " + narrowForMessage(key));
    }
    keysSeen.push_back(key);

    if (key == "depth") {
      std::int64_t depth = 0;
      if (!render_outputs_local::readSmallNumber(value, depth)) render_outputs_local::refuseArgument("Invalid output bit depth");
      // Each step has its own message: "x" is invalid, 64 is out of range, and 24 lies within the
      // range but is not one of the three depths.
      if (depth < 8 || depth > 32) render_outputs_local::refuseArgument("Output bit depth out of range");
      if (depth != 8 && depth != 16 && depth != 32) render_outputs_local::refuseArgument("Output bit depth must be 8, 16 or 32");
      options.bitDepth = static_cast<std::int32_t>(depth);
    } else if (key == "jpeg") {
      options.jpegQuality = parseOptionInteger(value, 1, 100, "JPEG quality");
    } else if (key == "exr") {
      if (!render_outputs_local::matchKeyword(lowered, kExr, options.exrCompression)) {
        render_outputs_local::refuseArgument("EXR compression must be none, zips or zip (PIZ / DWAA are not available)");
      }
    } else if (key == "multilayer") {
      options.multilayer = parseOptionFlag(value, "multilayer flag");
    } else if (key == "alpha") {
      if (!render_outputs_local::matchKeyword(lowered, kAlpha, options.alphaMode)) {
        render_outputs_local::refuseArgument("Alpha must be none, straight or premultiplied");
      }
    } else if (key == "noisy") {
      options.noisy = parseOptionFlag(value, "noisy flag");
    } else if (key == "colorspace") {
      if (!render_outputs_local::matchKeyword(lowered, kColorSpace, options.colorSpace)) {
        render_outputs_local::refuseArgument("Output colorspace must be rec709 or acescg");
      }
    } else if (key == "multimatte") {
      // Two commas separate three names, so a third comma means a fourth name. The names are
      // stored uncut, with any blanks around the commas.
      if (platform::utf16Length(value) > 600 || std::count(value.begin(), value.end(), ',') > 2) {
        render_outputs_local::refuseArgument("MultiMatte takes up to three object names");
      }
      options.multimatte = std::string(value);
    } else if (key == "elementformat") {
      if (!render_outputs_local::matchKeyword(lowered, kElementFormat, options.elementFormat)) {
        render_outputs_local::refuseArgument("Element format must be auto, same or exr");
      }
    } else if (key == "pattern") {
      validateNamingPattern(value);
      options.namingPattern = std::string(value);
    } else if (key == "padding") {
      options.framePadding = parseOptionInteger(value, 1, 10, "frame padding");
    } else if (key == "video") {
      if (!render_outputs_local::matchKeyword(lowered, kVideo, options.videoCodec)) {
        render_outputs_local::refuseArgument("Video codec must be h264, hevc, prores422, prores4444 or none");
      }
    } else if (key == "elementvideo") {
      options.elementVideo = parseOptionFlag(value, "element video flag");
    } else if (key == "lightselect") {
      // Parsing and writing back checks the value and stores a single spelling, so equal
      // selections written with "sky" or "environment" give equal options. "auto" is stored as its
      // five groups written out, beginning with "Sun=sun|Environment=env".
      options.lightSelect = formatLightSelect(parseLightSelect(value));
    } else if (key == "lightselectmode") {
      if (!render_outputs_local::matchKeyword(lowered, kLightSelectMode, options.lightSelectMode)) {
        render_outputs_local::refuseArgument("Light select mode must be full, direct, indirect or split");
      }
    } else if (key == "denoiseelements") {
      options.denoiseElements = parseOptionFlag(value, "denoise elements flag");
    } else if (key == "aoradius") {
      double radius = 0;
      // The range is written as a negated "inside" test so that NaN, for which both comparisons
      // are false, is refused too. Zero is refused because the field uses 0 for "not given".
      if (!render_outputs_local::readDecimal(value, radius) || !(radius > 0.0 && radius <= 10000.0)) {
        render_outputs_local::refuseArgument("Ambient occlusion radius must be 0 < r <= 10000 m");
      }
      options.aoRadius = static_cast<float>(radius);
    } else if (key == "noise") {
      double threshold = 0;
      if (!render_outputs_local::readDecimal(value, threshold) || !(threshold >= 0.0 && threshold <= 1.0)) {
        render_outputs_local::refuseArgument("Noise threshold must be 0 (off) to 1");
      }
      options.noiseThreshold = static_cast<float>(threshold);
    } else if (key == "noisemin") {
      options.noiseMinSamples = parseOptionInteger(value, 1, 100000, "adaptive minimum samples");
    } else if (key == "density") {
      options.sampleDensity = parseOptionFlag(value, "sample density flag");
    } else {
      render_outputs_local::refuseArgument("Unknown output option: " + narrowForMessage(key));
    }
  }
  return options;
}

// --- Region --------------------------------------------------------------------------------------

RenderRegion parseRegion(std::string_view text) {
  // Four numbers separated by commas (each may start with white space), then optionally a comma
  // and a word of at most 15 characters; anything after that is not looked at.
  RenderRegion region;
  // The numbers are collected here first, so a text that fails early returns the default corners
  // 0,0,1,1 with valid still false. Callers must look at valid before using the corners.
  float values[4] = {};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != ',') return region;
      ++at;
    }
    const platform::DoubleParse number = platform::parseDoublePrefix(text.substr(at));
    // Only a text that is no number stops here; a value outside 0 to 1 is caught by the range
    // check at the end.
    if (number.status == platform::ParseStatus::invalid) return region;
    values[i] = static_cast<float>(number.value);
    at += number.consumed;
  }
  if (at < text.size() && text[at] == ',') {
    std::size_t word = at + 1;
    while (word < text.size() && (text[word] == ' ' || (text[word] >= '\t' && text[word] <= '\r'))) ++word;
    std::size_t end = word;
    // The word ends at white space or after 15 characters and is compared with case: "cropped" and
    // "Crop" leave the region invalid. A comma with no word after it is accepted, so "0,0,1,1," is
    // a valid region without crop.
    while (end < text.size() && end - word < 15 && !(text[end] == ' ' || (text[end] >= '\t' && text[end] <= '\r'))) {
      ++end;
    }
    if (end > word) {
      if (text.substr(word, end - word) != "crop") return region;
      region.crop = true;
    }
  }
  region.x0 = values[0];
  region.y0 = values[1];
  region.x1 = values[2];
  region.y1 = values[3];
  const auto inUnit = [](float v) { return v >= 0.0f && v <= 1.0f; };  // false for NaN
  // The checks use the values after narrowing to float, the ones a render gets. The strict
  // comparisons refuse an empty or reversed region, such as x0 = x1 = 0.5.
  region.valid = inUnit(region.x0) && inUnit(region.y0) && inUnit(region.x1) && inUnit(region.y1) &&
                 region.x0 < region.x1 && region.y0 < region.y1;
  return region;
}

// --- Output paths --------------------------------------------------------------------------------

bool hasOutputExtension(std::string_view path) {
  static constexpr const char* kExtensions[] = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".exr", ".hdr",
                                                ".pfm", ".bmp", ".tga",  ".mp4", ".mov",  ".json"};
  const std::string lowered = platform::asciiFold(path);
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* ext) {
    const std::string_view e(ext);
    // The size test must come first: for a path shorter than the extension the subtraction would
    // wrap around and compare would throw std::out_of_range.
    return lowered.size() >= e.size() && lowered.compare(lowered.size() - e.size(), e.size(), e) == 0;
  });
}

std::filesystem::path resolveOutputPath(std::string_view text, const std::filesystem::path& projectFile) {
  // Studio documents are written with either separator; both separate folders here.
  std::string unified(text);
  std::replace(unified.begin(), unified.end(), '\\', '/');
  const std::size_t units = platform::utf16Length(unified);
  const std::filesystem::path given(unified);
  // The text is checked as given, before it is joined to a folder. A name without an accepted
  // extension, such as "renders/final", is refused; no default extension is added.
  if (units < 1 || units > 32767 || unified.find('\0') != std::string::npos || given.filename().empty() ||
      !hasOutputExtension(unified)) {
    throw std::runtime_error("Invalid render queue output path");
  }
  std::filesystem::path full = given;
  // The project file is made absolute first, so the folder is right even when the project was
  // named by a relative path.
  if (!given.is_absolute()) full = std::filesystem::absolute(projectFile).parent_path() / given;
  // Normalising works on the text alone and needs no existing file: "../out/a.png" beside
  // /work/scenes/ becomes /work/out/a.png. readRenderQueue compares these results to find jobs
  // with the same output.
  return std::filesystem::absolute(full).lexically_normal();
}
