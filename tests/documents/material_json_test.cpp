/*
 * Checks the readers that turn JSON into material overrides, material assignments and Halvane
 * materials. Rejections are table driven: a row pairs a JSON text with the failure text expected
 * from the reader, and an empty failure means that the text is accepted. Separate value tests read
 * accepted documents and compare the resulting fields, covering defaults, clamping and optional
 * members. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "documents/material_json.h"
#include "section_test_support.h"

namespace material_json_test {

namespace {

using namespace sectiontest;

// A rejecting row breaks a single rule, so the expected message points at that rule. Limits are
// probed from both sides: layers 1 and 65535 pass while 0 and 65536 fail, and tint 16777216 is one
// past the largest 24-bit value. Tiny overshoots such as hue 180.00005 or ior 0.99995 pass because
// the reader allows a narrow margin, but hue 181 lies beyond it. An unknown or non-text waterType
// is accepted, unlike an opacity given as text.
TEST(MaterialOverrides, TableOfElements) {
  const Case cases[] = {
      {R"([{"layer":1},{"layer":65535,"tint":0}])", ""},
      {R"([{"layer":7},{"layer":7}])", "Invalid material identity or color"},
      {R"([{"layer":0}])", "Invalid material identity or color"},
      {R"([{"layer":65536}])", "Invalid material identity or color"},
      {R"([{"layer":1.5}])", "Invalid material identity or color"},
      {R"([{"layer":2,"tint":-1}])", "Invalid material identity or color"},
      {R"([{"layer":2,"tint":16777216}])", "Invalid material identity or color"},
      {R"([{}])", kJsonFault},
      {R"([{"layer":2,"name":")" + std::string(1025, 'm') + R"("}])", "Material name is too long"},
      {R"([{"layer":2,"roughness":0.03}])", "Project contains an invalid numeric value"},
      {R"([{"layer":2,"normalStrength":10.00005}])", ""},
      {R"([{"layer":2,"overrideRoughness":0}])", kJsonFault},
      {R"([{"layer":2,"baseCC":{"hue":180.00005}}])", ""},
      {R"([{"layer":2,"baseCC":{"hue":181}}])", "Project contains an invalid numeric value"},
      {R"([{"layer":2,"baseCC":{"gamma":0.05}}])", "Project contains an invalid numeric value"},
      {R"([{"layer":2,"baseCC":{"tint":[1,1]}}])", "Material colour needs three values"},
      {R"([{"layer":2,"baseCC":[]}])", kJsonFault},
      {R"([{"layer":2,"ior":150}])", "Project contains an invalid numeric value"},
      {R"([{"layer":2,"ior":0.5}])", "Project contains an invalid numeric value"},
      {R"([{"layer":2,"ior":0.99995}])", ""},
      {R"([{"layer":2,"baseColor":[1,1]}])", "Material colour needs three values"},
      {R"([{"layer":2,"baseColor":[0.5,1.2,0]}])", "Material colour outside 0..1"},
      {R"([{"layer":2,"emission":"red"}])", kJsonFault},
      {R"([{"layer":2,"reflection":[0,"1",0]}])", kJsonFault},
      {R"([{"layer":2,"waterColor":[0,1,1]}])", ""},
      {R"([{"layer":2,"waveSize":0.0005}])", "Project contains an invalid numeric value"},
      {R"([{"layer":2,"uvRotation":-361}])", "Project contains an invalid numeric value"},
      {R"([{"layer":2,"opacity":"1"}])", kJsonFault},
      {R"([{"layer":2,"waterType":"lake"},{"layer":3,"waterType":3}])", ""},
  };
  // Parsing runs inside the callable too, so a JSON fault is compared like any other failure. The
  // label is cut to 80 characters because one row carries a 1025-character name.
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { readMaterialOverrides(json(c.text)); }), c.failure) << c.text.substr(0, 80);
  }
}

TEST(MaterialOverrides, ValuesClampingAndOptionalMembers) {
  // Layer 4 shows the defaults, layer 5 sets many members and slightly overshoots some ranges, and
  // layers 6, 8 and 9 carry water types that the reader does not take.
  const auto list = readMaterialOverrides(json(R"([
      {"layer":4},
      {"layer":5,"name":"Oak","tint":65280,"roughness":0.3,"normalStrength":2,"overrideRoughness":true,
       "baseCC":{"invert":true,"hue":180.00005,"saturation":-100.00005,"tint":[0.1,0.2,0.3],"tintStrength":50,
                 "brightness":10,"contrast":-10,"gamma":2.2},
       "baseColor":[0.1,0.2,0.3],"ior":0.99995,"metalness":1.00005,"uvTilingU":2,"uvOffsetV":-3,
       "waterType":"fountain"},
      {"layer":6,"waterType":"lake"},
      {"layer":8,"waterType":3},
      {"layer":9,"waterType":"Sea"}])"));
  // A wrong count must stop the test here, since the checks below index up to list[4].
  ASSERT_EQ(list.size(), 5u);
  // Comparing with a default-built MaterialOverride shows that a lone layer changes nothing else.
  // That would still hold if a default in the struct changed, so the next two lines pin tint and
  // roughness to fixed numbers.
  EXPECT_EQ(list[0], MaterialOverride{.layer = 4});
  EXPECT_EQ(list[0].tint, 16777215u);
  EXPECT_EQ(list[0].roughness, 0.65f);
  const MaterialOverride& m = list[1];
  EXPECT_EQ(m.name, "Oak");
  EXPECT_EQ(m.tint, 65280u);
  EXPECT_EQ(m.roughness, 0.3f);
  EXPECT_EQ(m.normalStrength, 2.0f);
  EXPECT_TRUE(m.overrideRoughness);
  ASSERT_TRUE(m.correction.has_value());
  EXPECT_TRUE(m.correction->invert);
  // The tolerated overshoot is not stored: 180.00005 is clamped to 180. Floats near 180 lie about
  // 0.000015 apart, so an unclamped value would differ and fail this exact comparison.
  EXPECT_EQ(m.correction->hue, 180.0f);
  EXPECT_EQ(m.correction->saturation, -100.0f);
  EXPECT_EQ(m.correction->tint, (MaterialColour{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(m.correction->tintStrength, 50.0f);
  EXPECT_EQ(m.correction->gamma, 2.2f);
  EXPECT_EQ(m.baseColor, (std::optional<MaterialColour>(MaterialColour{0.1f, 0.2f, 0.3f})));
  // Clamping works at both ends: ior 0.99995 is raised to 1 here, and metalness 1.00005 is lowered
  // to 1 on the next line.
  EXPECT_EQ(m.ior, std::optional<float>(1.0f));
  EXPECT_EQ(m.metalness, std::optional<float>(1.0f));
  EXPECT_EQ(m.uvTilingU, std::optional<float>(2.0f));
  EXPECT_EQ(m.uvOffsetV, std::optional<float>(-3.0f));
  // A missing member leaves its optional empty instead of filling in a default, even when its
  // partner uvTilingU is set.
  EXPECT_FALSE(m.uvTilingV.has_value());
  EXPECT_FALSE(m.reflection.has_value());
  EXPECT_EQ(m.waterType, std::optional<WaterType>(WaterType::fountain));
  // Unusable water types, whether unknown text or a number, are dropped without failing the
  // element.
  EXPECT_FALSE(list[2].waterType.has_value());
  EXPECT_FALSE(list[3].waterType.has_value());
  EXPECT_FALSE(list[4].waterType.has_value());
  // A correction without a tint keeps white.
  const auto cc = readMaterialOverrides(json(R"([{"layer":1,"baseCC":{}}])"));
  // The optional must hold a value: an empty baseCC object still counts as a correction, with
  // default settings.
  EXPECT_EQ(cc[0].correction, std::optional<MaterialCorrection>(MaterialCorrection{}));
}

// Repeated assignments are allowed, unlike repeated layers in the overrides. An object name may
// have 4096 characters, while a target of 1025 is too long. The row with an empty object and no
// "to" expects the JSON fault, which fixes the order: members are fetched before their contents
// are checked.
TEST(MaterialAssignments, TableOfElements) {
  const Case cases[] = {
      {R"([{"object":"o","from":"a","to":"b"},{"object":"o","from":"a","to":"b"}])", ""},
      {R"([{"object":")" + std::string(4096, 'o') + R"(","from":"a","to":"b"}])", ""},
      {R"([{"object":")" + std::string(4097, 'o') + R"(","from":"a","to":"b"}])", "Invalid material assignment"},
      {R"([{"object":"o","from":"","to":"b"}])", "Invalid material assignment"},
      {R"([{"object":"","from":"a","to":"b"}])", "Invalid material assignment"},
      {R"([{"object":"o","from":"a","to":")" + std::string(1025, 't') + R"("}])", "Invalid material assignment"},
      {R"([{"object":"o","from":"a"}])", kJsonFault},
      {R"([{"object":"","from":"a"}])", kJsonFault},
      {R"([{"object":"o","from":1,"to":"b"}])", kJsonFault},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { readMaterialAssignments(json(c.text)); }), c.failure) << c.text.substr(0, 80);
  }
  const auto list = readMaterialAssignments(json(R"([{"object":"wall","from":"Paint","to":"Brick"}])"));
  EXPECT_EQ(list, (std::vector<MaterialAssignment>{{"wall", "Paint", "Brick"}}));
}

TEST(HalvaneMaterial, TableOfObjects) {
  // The object is left open on purpose; a row appends its extra fields and the closing brace.
  const std::string head = R"({"format":"HalvaneMaterial","version":1,"name":"Glass")";
  // This format is stricter than the overrides. Unknown fields are refused, field names and kinds
  // are case-sensitive, and there is no margin: ior 0.99995 fails here although an override
  // accepts it.
  const Case cases[] = {
      {head + "}", ""},
      {head + R"(,"kind":"glass","color":[0,1,0.5],"roughness":0.04,"ior":10,"origin":"lib","parent":"p"})", ""},
      {head + R"(,"metalness":1})", "Halvane Material does not support field: metalness"},
      {head + R"(,"Kind":"metal"})", "Halvane Material does not support field: Kind"},
      {R"({"format":"HalvaneMaterial","version":2,"name":"G"})", "Unsupported Halvane Material format or version"},
      {R"({"version":1,"name":"G"})", "Unsupported Halvane Material format or version"},
      {R"({"format":"halvanematerial","version":1,"name":"G"})", "Unsupported Halvane Material format or version"},
      {R"({"format":"HalvaneMaterial","version":1})", "Invalid Halvane Material: <json>"},
      {R"({"format":"HalvaneMaterial","version":1,"name":3})", "Invalid Halvane Material: <json>"},
      {R"({"format":"HalvaneMaterial","version":"1","name":"G"})", "Invalid Halvane Material: <json>"},
      {R"({"format":"HalvaneMaterial","version":1,"name":""})", "Invalid Halvane Material"},
      {R"({"format":"HalvaneMaterial","version":1,"name":")" + std::string(129, 'n') + R"("})",
       "Invalid Halvane Material"},
      {head + R"(,"origin":")" + std::string(1025, 'o') + R"("})", "Invalid Halvane Material"},
      {head + R"(,"kind":"Metal"})", "Unknown Halvane Material kind"},
      {head + R"(,"color":[1,1]})", "Halvane Material colour needs three values"},
      {head + R"(,"color":[1,1,1.5]})", "Halvane Material colour outside 0..1"},
      {head + R"(,"color":{}})", "Invalid Halvane Material: <json>"},
      {head + R"(,"color":[1,"1",1]})", "Invalid Halvane Material: <json>"},
      {head + R"(,"roughness":"0.5"})", "Halvane Material field must be a number"},
      {head + R"(,"roughness":1.00005})", "Halvane Material value out of range"},
      {head + R"(,"ior":150})", "Halvane Material value out of range"},
      {head + R"(,"ior":0.99995})", "Halvane Material value out of range"},
      {"[1,2]", "Invalid Halvane Material: <json>"},
      {"{not json", "Invalid Halvane Material: <json>"},
  };
  for (const Case& c : cases) {
    // parseHalvaneMaterial takes the raw text and parses it itself, so even "{not json" must come
    // back under the material heading.
    std::string failure = failureOf([&] { parseHalvaneMaterial(c.text); });
    // The colon and space tell wrapped JSON faults from the plain "Invalid Halvane Material" of
    // the length checks. The size test below keeps a heading with no detail after it from passing
    // as a wrapped fault.
    const std::string prefix = "Invalid Halvane Material: ";
    // The JSON layer's own wording is not fixed; only the heading is.
    if (failure.rfind(prefix, 0) == 0 && failure.size() > prefix.size()) failure = prefix + "<json>";
    EXPECT_EQ(failure, c.failure) << c.text.substr(0, 100);
  }
}

TEST(HalvaneMaterial, ValuesAndDefaults) {
  // Only the required fields are given, so the checks that follow pin the defaults for kind,
  // colour, roughness, ior and origin.
  const ViewerMaterial plain = parseHalvaneMaterial(R"({"format":"HalvaneMaterial","version":1,"name":"Clay"})");
  EXPECT_EQ(plain.name, "Clay");
  EXPECT_EQ(plain.kind, MaterialKind::dielectric);
  EXPECT_EQ(plain.color, (MaterialColour{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(plain.roughness, 0.5f);
  EXPECT_EQ(plain.ior, 1.5f);
  EXPECT_TRUE(plain.origin.empty());
  const ViewerMaterial full = parseHalvaneMaterial(
      R"({"format":"HalvaneMaterial","version":1,"name":"Gold","kind":"metal",)"
      R"("color":[1,0.8,0.2],"roughness":0.2,"ior":2.5,"origin":"o","parent":"p"})");
  EXPECT_EQ(full.kind, MaterialKind::metal);
  EXPECT_EQ(full.color, (MaterialColour{1.0f, 0.8f, 0.2f}));
  EXPECT_EQ(full.roughness, 0.2f);
  EXPECT_EQ(full.ior, 2.5f);
  EXPECT_EQ(full.origin, "o");
  EXPECT_EQ(full.parent, "p");
}

TEST(ViewerMaterials, NamesAndCount) {
  const std::string glass = R"({"format":"HalvaneMaterial","version":1,"name":"Glass"})";
  const std::string glassLower = R"({"format":"HalvaneMaterial","version":1,"name":"glass"})";
  // Names are compared with case, so "Glass" and "glass" can stand side by side.
  EXPECT_EQ(readViewerMaterials(json("[" + glass + "," + glassLower + "]")).size(), 2u);
  EXPECT_EQ(failureOf([&] { readViewerMaterials(json("[" + glass + "," + glass + "]")); }),
            "Duplicate Halvane material name");
  // An element that is not an object gives the bare JSON fault, whereas an object without a name
  // fails under the material heading.
  EXPECT_EQ(failureOf([&] { readViewerMaterials(json("[3]")); }), kJsonFault);
  const std::string missingName = failureOf(
      [&] { readViewerMaterials(json(R"([{"format":"HalvaneMaterial","version":1}])")); });
  EXPECT_EQ(missingName.rfind("Invalid Halvane Material: ", 0), 0u) << missingName;
  const std::string extraKey = R"([{"format":"HalvaneMaterial","version":1,"name":"a","x":1}])";
  EXPECT_EQ(failureOf([&] { readViewerMaterials(json(extraKey)); }), "Halvane Material does not support field: x");
  std::string many = "[";
  // Builds 4097 valid materials named m0 to m4096. The names must differ, or the duplicate check
  // could answer instead of the count limit.
  for (int i = 0; i < 4097; ++i) {
    many += (i ? "," : "") + std::string(R"({"format":"HalvaneMaterial","version":1,"name":"m)") +
            std::to_string(i) + "\"}";
  }
  many += "]";
  EXPECT_EQ(failureOf([&] { readViewerMaterials(json(many)); }), "Too many Halvane materials");
}

}  // namespace

}  // namespace material_json_test
