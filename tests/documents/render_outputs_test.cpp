/*
 * Feeds option texts for render outputs to their parsers and compares the typed results: element
 * lists, the semicolon-separated option string, naming patterns, light groups, regions and output
 * paths. Refusal takes three shapes, so the checks differ. The option, element, pattern and light
 * parsers throw std::invalid_argument with an exact message, which invalidArgumentOf turns into a
 * string; parseRegion clears a valid flag instead, and resolveOutputPath throws
 * std::runtime_error. Several limits are probed from both sides, so a moved bound shows up here.
 */
#include "documents/render_outputs.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace render_outputs_test {

namespace {


// Runs f and folds its outcome into one string, so a refusal can be compared with EXPECT_EQ. An
// exception of another standard type keeps its text behind a "wrong kind: " prefix, so the right
// message with the wrong type still fails the comparison.
template <typename F>
std::string invalidArgumentOf(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    // This handler must stay ahead of the std::exception one: invalid_argument derives from it,
    // and in the other order the prefix would land on the expected refusals too.
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

TEST(RenderElements, ParsesNamesInAnyCaseOnceAndInOrder) {
  // Blanks around names, letter case, repeats and the trailing comma are ignored. The result
  // follows table order, not text order: zdepth is written first but its index 8 comes after
  // normals at 7. Beauty is accepted yet adds no index.
  EXPECT_EQ(parseRenderElements(" zdepth , Normals,normals , beauty,"), (std::vector<int>{7, 8}));
  EXPECT_EQ(parseRenderElements("Z-DEPTH"), (std::vector<int>{8}));
  EXPECT_EQ(parseRenderElements("multimatte,Diffuse filter,ao"), (std::vector<int>{1, 13, 28}));
  EXPECT_TRUE(parseRenderElements("").empty());
  EXPECT_TRUE(parseRenderElements(" , ,beauty").empty());
  EXPECT_EQ(invalidArgumentOf([] { parseRenderElements("normals,depth"); }),
            "Unknown render element: depth");
  // The two UTF-8 bytes of the accented letter appear as a single question mark, so the message
  // holds one mark per character here, not one per byte.
  EXPECT_EQ(invalidArgumentOf([] { parseRenderElements("z\xC3\xA9pth"); }),
            "Unknown render element: z?pth");
}

// Positions in kRenderElements are the numbers parseRenderElements returns, such as 8 for zdepth
// and 28 for multimatte, so reordering the table changes the meaning of the parsed lists.
TEST(RenderElements, TableHasBeautyFirstAndDataFlags) {
  EXPECT_STREQ(kRenderElements[0].shortName, "beauty");
  EXPECT_FALSE(kRenderElements[0].data);
  EXPECT_TRUE(kRenderElements[8].data);
  EXPECT_FALSE(kRenderElements[26].data);
  EXPECT_STREQ(kRenderElements[28].displayName, "MultiMatte");
}

TEST(OutputOptions, DefaultsAndValidValues) {
  const RenderOutputOptions defaults = parseOutputOptions("");
  EXPECT_EQ(defaults, RenderOutputOptions{});
  EXPECT_EQ(defaults.jpegQuality, 95);
  EXPECT_EQ(defaults.exrCompression, 2);
  EXPECT_EQ(defaults.framePadding, 4);

  // Keys match in any case, and the blank after the semicolon is dropped. A blank between key and
  // equals sign is not: "depth = 16" is refused below as the unknown key "depth ".
  const RenderOutputOptions a = parseOutputOptions("JPEG=90; depth=16");
  EXPECT_EQ(a.jpegQuality, 90);
  EXPECT_EQ(a.bitDepth, 16);
  // A leading zero does not switch to octal, which would give 14 instead of 16.
  EXPECT_EQ(parseOutputOptions("depth=016").bitDepth, 16);

  // Keyword values match in any case, while free text such as the multimatte names and the pattern
  // keeps its spelling. Padding 10 and noisemin 100000 are the largest accepted values, and the
  // empty options from the closing semicolons are skipped.
  const RenderOutputOptions b = parseOutputOptions(
      "exr=ZIPS;multilayer=TRUE;alpha=premult;noisy=0;colorspace=sRGB;multimatte=A,b,C;elementformat=exr;"
      "pattern=<name>_<element>;padding=10;video=H265;elementvideo=1;lightselectmode=Split;"
      "denoiseelements=false;aoradius=2.5;noise=0;noisemin=100000;density=true;;");
  EXPECT_EQ(b.exrCompression, 1);
  EXPECT_TRUE(b.multilayer);
  EXPECT_EQ(b.alphaMode, 2);
  EXPECT_FALSE(b.noisy);
  EXPECT_EQ(b.colorSpace, 0);
  EXPECT_EQ(b.multimatte, "A,b,C");
  EXPECT_EQ(b.elementFormat, 2);
  EXPECT_EQ(b.namingPattern, "<name>_<element>");
  EXPECT_EQ(b.framePadding, 10);
  EXPECT_EQ(b.videoCodec, 1);
  EXPECT_TRUE(b.elementVideo);
  EXPECT_EQ(b.lightSelectMode, 3);
  EXPECT_FALSE(b.denoiseElements);
  EXPECT_FLOAT_EQ(b.aoRadius, 2.5f);
  EXPECT_EQ(b.noiseThreshold, 0.0f);
  EXPECT_EQ(b.noiseMinSamples, 100000);
  EXPECT_TRUE(b.sampleDensity);
  EXPECT_EQ(parseOutputOptions("colorspace=ACEScg;alpha=None").colorSpace, 1);
}

TEST(OutputOptions, RefusedTextsCarryTheirMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The rows also fix the order of checks. For depth, 7 and 64 fail the range, while 12 lies
  // inside it and fails the list of allowed values. Length counts before value: noisemin=100001
  // has six digits and is out of range, 1234567 has seven and is invalid, and so is depth=0000016
  // although it equals 16. Duplicate keys are found after lowercasing, hence jpeg for JPEG.
  const Case cases[] = {
      {"jpeg", "Output option without '=': jpeg"},
      {"jpeg=90;JPEG=80", "Duplicate output option: jpeg"},
      {"depth = 16", "Unknown output option: depth "},
      {"Foo=1", "Unknown output option: foo"},
      {"depth=12", "Output bit depth must be 8, 16 or 32"},
      {"depth=64", "Output bit depth out of range"},
      {"depth=7", "Output bit depth out of range"},
      {"depth=0000016", "Invalid output bit depth"},
      {"depth=-8", "Invalid output bit depth"},
      {"depth=", "Invalid output bit depth"},
      {"jpeg=0", "Output JPEG quality out of range"},
      {"jpeg=101", "Output JPEG quality out of range"},
      {"jpeg=9x", "Invalid output JPEG quality"},
      {"padding=11", "Output frame padding out of range"},
      {"noisemin=100001", "Output adaptive minimum samples out of range"},
      {"noisemin=1234567", "Invalid output adaptive minimum samples"},
      {"multilayer=yes", "Invalid output multilayer flag"},
      {"noisy=2", "Invalid output noisy flag"},
      {"elementvideo=", "Invalid output element video flag"},
      {"denoiseelements=on", "Invalid output denoise elements flag"},
      {"density=t", "Invalid output sample density flag"},
      {"exr=PIZ", "EXR compression must be none, zips or zip (PIZ / DWAA are not available)"},
      {"alpha=pre", "Alpha must be none, straight or premultiplied"},
      {"colorspace=p3", "Output colorspace must be rec709 or acescg"},
      {"elementformat=png", "Element format must be auto, same or exr"},
      {"video=vp9", "Video codec must be h264, hevc, prores422, prores4444 or none"},
      {"lightselectmode=all", "Light select mode must be full, direct, indirect or split"},
      {"multimatte=a,b,c,d", "MultiMatte takes up to three object names"},
      {"aoradius=0", "Ambient occlusion radius must be 0 < r <= 10000 m"},
      {"aoradius=2m", "Ambient occlusion radius must be 0 < r <= 10000 m"},
      {"aoradius=10000.5", "Ambient occlusion radius must be 0 < r <= 10000 m"},
      {"aoradius=0x10", "Ambient occlusion radius must be 0 < r <= 10000 m"},
      {"aoradius=", "Ambient occlusion radius must be 0 < r <= 10000 m"},
      {"noise=1.5", "Noise threshold must be 0 (off) to 1"},
      {"noise=-0.1", "Noise threshold must be 0 (off) to 1"},
      {"noise=nan", "Noise threshold must be 0 (off) to 1"},
      {"pattern=<element>/<frame>", "Output naming pattern has an invalid character or unknown token"},
      {"pattern=<Element>", "Output naming pattern needs <element>"},
      {"pattern=<element><pass>", "Output naming pattern has an invalid character or unknown token"},
      {"lightselect=", "Light select needs at least one group"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalidArgumentOf([&] { parseOutputOptions(c.text); }), c.message) << c.text;
  }
  // A value of 601 characters gets the same message as too many names, although it holds one name;
  // 600 characters pass.
  EXPECT_EQ(invalidArgumentOf([] { parseOutputOptions("multimatte=" + std::string(601, 'a')); }),
            "MultiMatte takes up to three object names");
  EXPECT_EQ(parseOutputOptions("multimatte=" + std::string(600, 'a')).multimatte.size(), 600u);
}

TEST(NamingPattern, LengthAndTokens) {
  // An empty pattern is accepted even though a non-empty one must contain the element token.
  EXPECT_NO_THROW(validateNamingPattern(""));
  EXPECT_NO_THROW(validateNamingPattern("<name>-<element>.<frame>"));
  // The token has 9 characters, so 191 more reach the limit of 200 exactly, and the extra x below
  // makes 201.
  std::string longest = "<element>" + std::string(191, 'x');
  EXPECT_NO_THROW(validateNamingPattern(longest));
  EXPECT_EQ(invalidArgumentOf([&] { validateNamingPattern(longest + "x"); }),
            "Output naming pattern is longer than 200 characters");
  // Each text starts with the required token, so what follows it is the sole reason for refusal.
  for (const char* bad : {"<element>\t", "<element>\"", "<element>a:b", "<element>\\", "<element>|",
                          "<element>?", "<element>*", "<element>;", "<element><", "<element>>"}) {
    EXPECT_EQ(invalidArgumentOf([&] { validateNamingPattern(bad); }),
              "Output naming pattern has an invalid character or unknown token")
        << bad;
  }
}

TEST(LightSelect, CanonicalForms) {
  // Member numbers get a capital prefix, l3 to L3 and u0 to U0, while group names and the order of
  // members stay as written. Only the first equals sign ends the option key; the next one belongs
  // to the group.
  EXPECT_EQ(parseOutputOptions("lightselect=key=sun,l3,L4|fill=env,u0").lightSelect,
            "key=sun,L3,L4|fill=env,U0");
  EXPECT_EQ(parseOutputOptions("lightselect=AUTO").lightSelect,
            "Sun=sun|Environment=env|Emissive=emissive|Lights=lights|ViewerLights=user");
  EXPECT_EQ(parseOutputOptions("lightselect=each").lightSelect, "each");
  // Aliases are replaced, sky by env and SelfIllum by emissive, and empty members and the empty
  // last group disappear.
  EXPECT_EQ(parseOutputOptions("lightselect= a=sky , SelfIllum ,, | b=lights,user,l7 |").lightSelect,
            "a=env,emissive|b=lights,user,L7");
  // All scene lights and one scene light together are not refused.
  EXPECT_EQ(parseOutputOptions("lightselect=a=lights|b=l1").lightSelect, "a=lights|b=L1");
  // A group that is merely named "each" keeps what it selects.
  EXPECT_EQ(parseOutputOptions("lightselect=each=sun").lightSelect, "each=sun");
  // With no members, a group of this name is written exactly like the bare keyword.
  EXPECT_EQ(parseOutputOptions("lightselect=each=").lightSelect, "each");
}

TEST(LightSelect, RefusedValues) {
  struct Case {
    std::string value;
    std::string message;
  };
  std::string sixtyFive;
  // Every group gets its own member, l0 to l64, so the count is the only rule this text breaks.
  for (int i = 0; i < 65; ++i) sixtyFive += "g" + std::to_string(i) + "=l" + std::to_string(i) + "|";
  std::string sixtyFour;
  // These groups have no members and still count, which puts the text exactly at the limit of 64.
  for (int i = 0; i < 64; ++i) sixtyFour += "g" + std::to_string(i) + "=|";
  // Members are compared after aliases and case are resolved, so "sky,env" clashes with itself
  // inside one group. Group names also clash across case, and the message shows the later
  // spelling.
  const Case cases[] = {
      {"a=sun|b=sun", "Light select member in two groups: sun"},
      {"a=sky,env", "Light select member in two groups: env"},
      {"a=l3|b=L3", "Light select member in two groups: L3"},
      {"a=u1,U1", "Light select member in two groups: U1"},
      {"A=sun|a=env", "Duplicate light select group: a"},
      {std::string(33, 'n') + "=sun", "Invalid light select group name: " + std::string(33, 'n')},
      {"=sun", "Invalid light select group name: "},
      {"a b=sun", "Invalid light select group name: a b"},
      {"sun", "Light select group without '=': sun"},
      {"a=moon", "Unknown light select member: moon"},
      {"a=l1234567", "Unknown light select member: l1234567"},
      {"a=l", "Unknown light select member: l"},
      {"||", "Light select needs at least one group"},
      {sixtyFive, "Light select has more than 64 groups"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalidArgumentOf([&] { parseLightSelect(c.value); }), c.message) << c.value;
  }
  EXPECT_EQ(parseLightSelect(sixtyFour).size(), 64u);
  EXPECT_EQ(parseLightSelect(std::string(32, 'n') + "=sun").size(), 1u);
}

TEST(Region, ValidAndInvalidTexts) {
  struct Case {
    const char* text;
    bool valid;
    bool crop;
  };
  // Blanks may precede a number but not a comma. Text after the fourth number is ignored unless it
  // follows a comma, where "crop" must match exactly. Zero width, reversed edges, nan and values
  // outside 0 to 1 are refused.
  const Case cases[] = {
      {"0.25,0.25,0.75,0.75", true, false},
      {"0,0,1,1,crop", true, true},
      {" 0, 0, 1, 1, crop", true, true},
      {"0,0,1,1,", true, false},
      {"0,0,1,1 trailing", true, false},
      {"0,0,1,1,Crop", false, false},
      {"0,0,1,1,cropped", false, false},
      {"0.5,0,0.5,1", false, false},
      {"0,0.5,1,0.25", false, false},
      {"-0.1,0,1,1", false, false},
      {"0,0,1.1,1", false, false},
      {"0,0,1", false, false},
      {"0 ,0,1,1", false, false},
      {"nan,0,1,1", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    const RenderRegion r = parseRegion(c.text);
    EXPECT_EQ(r.valid, c.valid) << c.text;
    // The crop flag is compared for valid regions alone; a refused text makes no promise about it.
    if (c.valid) {
      EXPECT_EQ(r.crop, c.crop) << c.text;
    }
  }
  const RenderRegion r = parseRegion("0.25,0.5,0.75,1");
  EXPECT_FLOAT_EQ(r.x0, 0.25f);
  EXPECT_FLOAT_EQ(r.y0, 0.5f);
  EXPECT_FLOAT_EQ(r.x1, 0.75f);
  EXPECT_FLOAT_EQ(r.y1, 1.0f);
}

TEST(OutputPath, ResolvesAgainstTheProjectFolder) {
  // This names the project file, so relative outputs resolve against its parent, /p.
  const std::filesystem::path project = "/p/project.ostudio";
  EXPECT_EQ(resolveOutputPath("out\\a.png", project), std::filesystem::path("/p/out/a.png"));
  EXPECT_EQ(resolveOutputPath("out/./sub/../A.PNG", project), std::filesystem::path("/p/out/A.PNG"));
  EXPECT_EQ(resolveOutputPath("/abs//x.Exr", project), std::filesystem::path("/abs/x.Exr"));
  EXPECT_EQ(resolveOutputPath("movie.mov", project), std::filesystem::path("/p/movie.mov"));
  for (const char* ext : {".jpg", ".jpeg", ".tif", ".tiff", ".hdr", ".pfm", ".bmp", ".tga", ".mp4", ".json"}) {
    EXPECT_NO_THROW(resolveOutputPath(std::string("x") + ext, project)) << ext;
  }
  // The explicit length 6 keeps the embedded null, which a plain literal would cut off. The last
  // text has 32764 + 4 = 32768 characters, one more than the longest accepted path text.
  const std::string bad[] = {"", "a.gif", "out\\", "out/", "png", std::string("a\0.png", 6),
                             std::string(32764, 'a') + ".png"};
  for (const std::string& text : bad) {
    try {
      resolveOutputPath(text, project);
      // A non-fatal failure lets the loop go on to the remaining texts, and the cut to 40
      // characters keeps the longest one out of the log.
      ADD_FAILURE() << "accepted " << text.substr(0, 40);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid render queue output path");
    }
  }
  EXPECT_NO_THROW(resolveOutputPath(std::string(32763, 'a') + ".png", project));
}

}  // namespace

}  // namespace render_outputs_test
