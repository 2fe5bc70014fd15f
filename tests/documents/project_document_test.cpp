/*
 * Tests reading a project file from disk into ProjectSettings. The fixture builds a temporary
 * folder with a scene file, and its helpers write a JSON document there and read it back through
 * readProjectFile. One large document with many sections serves as the base: it is read whole,
 * read under both versions, and damaged in one place at a time to check the failures. Smaller
 * documents cover defaults and edge rules, and the last test covers file size, missing files and
 * the stage name added by loadProjectStage.
 */
#include "documents/project_document.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "document_test_support.h"
#include "documents/post_path_lists.h"
#include "documents/project_stage.h"
#include "platform/base64.h"

namespace project_document_test {

namespace {

using doctest::failureOf;
using doctest::runtime;
using platform::Json;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as given, which the size-limit test depends on. The temporary stream
// closes at the end of its statement, so the file is complete before a test reads it.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A studio document with every section present.
Json fullProject() {
  // Encoded here because it is spliced into the raw JSON text below. Base64 uses no quotes or
  // backslashes, so it cannot break the string around it.
  std::string thumbnail = platform::encodeBase64(doctest::thumbnailBytes());
  // Several values are chosen to show a rule, not just a copy: backslash paths, an unknown
  // top-level key, "clippers" beside "clipper", a section plane with its own name, and 7.9 motion
  // blur steps. The damage table indexes into this document, for example cameras[0] and
  // sceneStates[1], so keep those entries when editing it.
  return Json::parse(R"({
    "format": "MerrowStudio", "version": 2, "scene": "cache\\scene.bin", "unknownTopLevel": {"x": 1},
    "camera": {"azimuth": 1.0, "elevation": 0.2, "distance": 20, "focus": [1, 2, 3]},
    "lighting": {"exposure": 1.5, "bloomEnabled": 1, "physicalSunSky": 1, "lutPath": "luts/warm.cube",
                 "backplateMode": 1, "backplatePath": "plates\\sky.png", "cloudsEnabled": 1},
    "viewportDenoiser": false,
    "renderQueue": [{"name": "Final", "samples": 64, "output": "out/final.png", "camera": {}, "lighting": {}}],
    "cameras": [
      {"name": "Entrance", "view": {"azimuth": 0.5}, "fieldOfView": 60, "group": "Outside",
       "thumbnailPng": ")" + thumbnail + R"(", "dof": {"dofEnabled": 1}},
      {"name": "Kitchen", "view": {"eye": [0, 0, 1], "forward": [0, 1, 0], "up": [0, 0, 1]}, "group": "Inside",
       "viewOverrides": {"post": {"lighting": {"saturation": 0.5}}}}
    ],
    "cameraGroups": [{"name": "Outside", "collapsed": true, "sceneState": "Day"}],
    "renderCameras": {"source": "group", "group": "Outside", "exclude": ["Kitchen"]},
    "materials": [{"layer": 1}],
    "viewerMaterials": [{"format": "HalvaneMaterial", "version": 1, "name": "Glass"}],
    "materialAssignments": [{"object": "wall", "from": "Paint", "to": "Brick"}],
    "clay": {"enabled": true, "albedo": 0.7},
    "objects": {"hidden": ["h1"], "deleted": ["d1"], "names": {"k": "Door"}},
    "transforms": {"objects": [{"key": "k", "delta": [1,0,0,5, 0,1,0,0, 0,0,1,0]}]},
    "lights": [{"id": 3, "multiplier": 2}],
    "userLights": [{"type": "ies", "ies": "lamps\\a.ies"}, {"type": "point"}],
    "viewportPerformance": 2, "viewportVsync": true, "viewportUpscaler": "bilinear", "finalDenoiser": "none",
    "autoExposure": true, "hqElements": "normals", "renderOutput": "jpeg=90",
    "viewportDenoiserMode": "nrd", "viewportDlssQuality": "balanced", "interactiveResolution": "1280x720",
    "cameraClipping": false, "caustics": {"enabled": true, "quality": "high"},
    "clippers": [{"normal": [1, 0, 0]}], "clipper": {"normal": [0, 1, 0]},
    "sectionPlane": {"normal": [0, 0, 1], "name": "cut"},
    "width": 1600, "height": 900, "outputAspect": "16:9", "outputAspectLock": true, "outputAspectRatio": 1.7777,
    "environmentSource": "hdri",
    "hostExposure": {"multiplier": 4, "source": "host camera"}, "useHostExposure": false, "interiorScene": true,
    "startExposure": "host",
    "sunLocation": {"geolocation": true, "latitude": 52.5, "month": 12},
    "cameraEnvironments": false,
    "sceneStates": [{"name": "Day", "lighting": {}}, {"name": "Night", "lighting": {"exposure": 2}}],
    "activeSceneState": 1,
    "stateSets": {},
    "stateTransition": {"seconds": 2, "curve": "easeOut"},
    "animation": {"format": "K3OrlentoTimeline", "version": 1, "fps": 24, "shotTiming": 2,
                  "shots": [{"name": "Hall", "view": {"azimuth": 0.5}}, {"name": "Roof", "view": {}}]},
    "motionBlur": {"enabled": true, "exposure": 0.5, "steps": 7.9}
  })");
}

// Gives a test its own project folder, a scene file that exists, and empty path registries. The
// current directory is process-wide state, so it is changed in SetUp and put back in TearDown.
class ProjectDocument : public ::testing::Test {
 protected:
  // The registries are cleared first because look-up and backplate paths are found again by id,
  // and entries from an earlier test must not mix in. Removing the folder clears what an aborted
  // run may have left.
  void SetUp() override {
    clearPathRegistriesForTesting();
    folder_ = fs::temp_directory_path() / "project-test";
    fs::remove_all(folder_);
    // The reader refuses a project whose scene file does not exist, so even the smallest document
    // needs this one.
    writeText(folder_ / "cache" / "scene.bin", "scene");
    project_ = folder_ / "project.hstudio";
    // The load step reads the project with its folder as the current directory.
    previous_ = fs::current_path();
    fs::current_path(folder_);
  }
  void TearDown() override {
    // Leave the folder before deleting it; some platforms refuse to remove the current directory.
    fs::current_path(previous_);
    fs::remove_all(folder_);
    clearPathRegistriesForTesting();
  }

  // Goes through a real file, so the reader's file handling and parsing are exercised as well. The
  // same path is overwritten, which lets a test call this repeatedly.
  ProjectSettings read(const Json& document) {
    writeText(project_, document.dump());
    return readProjectFile(project_);
  }
  // Returns the failure text of a read that is expected to throw.
  std::string failure(const Json& document) {
    return failureOf([&] { read(document); });
  }

  // Root for the relative paths in the documents; the expected absolute paths are built from it.
  fs::path folder_;
  fs::path project_;
  // The directory to return to, saved before SetUp changes it.
  fs::path previous_;
};

TEST_F(ProjectDocument, ReadsEverySection) {
  // The exposure start rule prints a line while the project is read; it is captured so that it can
  // be compared below.
  testing::internal::CaptureStdout();
  ProjectSettings p = read(fullProject());
  std::string log = testing::internal::GetCapturedStdout();

  // The document says cache\scene.bin: a backslash counts as a separator, and the relative path is
  // resolved against the project's folder.
  EXPECT_EQ(p.scenePath, (folder_ / "cache" / "scene.bin").string());
  // This camera gives a view and no frameScene, so the stored view is used and the scene is not
  // framed.
  EXPECT_FALSE(p.frameSceneOnLoad);
  EXPECT_EQ(p.camera.distance, 20.0f);
  EXPECT_EQ(p.camera.focus, (Vector3f{1, 2, 3}));
  EXPECT_TRUE(p.lightingHasBloomKey);
  // Lighting keeps an id and not a path. The registry filled during the read turns it back into
  // the resolved file.
  EXPECT_EQ(postLutPathById(p.lighting.lutId), (folder_ / "luts" / "warm.cube").string());
  EXPECT_EQ(postImagePathById(p.lighting.backplateId), (folder_ / "plates" / "sky.png").string());
  EXPECT_FALSE(p.viewportDenoiser);
  ASSERT_EQ(p.renderQueue.size(), 1u);
  EXPECT_EQ(p.renderQueue[0].name, "Final");

  ASSERT_EQ(p.cameras.size(), 2u);
  EXPECT_EQ(p.cameras[0].thumbnail, doctest::thumbnailBytes());
  EXPECT_TRUE(p.cameras[0].depthOfField.hasDof);
  EXPECT_TRUE(p.cameras[1].view.explicitVectors);
  ASSERT_TRUE(p.cameras[1].viewOverrides.post.has_value());
  EXPECT_EQ(p.cameras[1].viewOverrides.post->saturation, 0.5f);
  // "Inside" is named only by a camera: added after the listed groups.
  ASSERT_EQ(p.cameraGroups.size(), 2u);
  EXPECT_TRUE(p.cameraGroups[0].collapsed);
  EXPECT_EQ(p.cameraGroups[1].name, "Inside");
  // Mode 2 is what the source "group" becomes.
  EXPECT_EQ(p.renderCameras.mode, 2);
  EXPECT_EQ(p.renderCameras.group, "Outside");
  EXPECT_EQ(p.renderCameras.exclusions, std::vector<std::string>{"Kitchen"});

  EXPECT_EQ(p.materials.size(), 1u);
  EXPECT_EQ(p.viewerMaterials.size(), 1u);
  EXPECT_EQ(p.materialAssignments.size(), 1u);
  EXPECT_TRUE(p.clay.enabled);
  EXPECT_EQ(p.clay.albedo, 0.7f);
  EXPECT_EQ(p.hiddenObjects, ObjectKeyList{"h1"});
  EXPECT_EQ(p.deletedObjects, ObjectKeyList{"d1"});
  EXPECT_EQ(p.objectNames.size(), 1u);
  EXPECT_EQ(p.transforms.objects.size(), 1u);
  EXPECT_EQ(p.lights.size(), 1u);
  ASSERT_EQ(p.userLights.size(), 2u);
  // Light profiles follow the same path rules as the scene, including the backslash.
  EXPECT_EQ(p.userLights[0].iesFile, (folder_ / "lamps" / "a.ies").string());

  EXPECT_EQ(p.viewportPerformance, 2);
  EXPECT_TRUE(p.viewportVsync);
  // The document names "bilinear" here and "none" for the final denoiser; both read as switched
  // off.
  EXPECT_FALSE(p.viewportUpscaler);
  EXPECT_FALSE(p.finalDenoiser);
  EXPECT_FALSE(p.autoExposure);  // the exposure start rule clears it
  EXPECT_FALSE(p.hqElements.empty());
  EXPECT_EQ(p.renderOutput.jpegQuality, 90);
  EXPECT_EQ(p.viewportDenoiserMode, 2);
  EXPECT_EQ(p.viewportDlssQuality, 2);
  EXPECT_EQ(p.interactiveResolution, "1280x720");
  EXPECT_FALSE(p.cameraClipping);
  EXPECT_TRUE(p.caustics.enabled);
  EXPECT_EQ(p.caustics.quality, 2);
  ASSERT_EQ(p.clippers.size(), 1u);
  EXPECT_EQ(p.clippers[0].normal[0], 1.0);  // "clipper" is not read when "clippers" gave one
  // The name "cut" from the document is replaced by a fixed one.
  EXPECT_EQ(p.sectionPlane.name, "viewer:section");
  EXPECT_EQ(p.outputWidth, 1600);
  EXPECT_EQ(p.outputAspect, "16:9");
  EXPECT_TRUE(p.outputAspectLock);
  EXPECT_EQ(p.outputAspectRatio, 1.7777);
  EXPECT_EQ(p.environmentSource, "hdri");

  EXPECT_TRUE(p.hostExposure.present);
  // The multiplier is converted to stops: log2(4) = 2.
  EXPECT_EQ(p.hostExposure.ev, 2.0f);
  EXPECT_EQ(p.hostExposure.source, "host camera");
  EXPECT_TRUE(p.interiorScene);
  // The document says false, but startExposure "host" together with a host exposure switches it
  // on.
  EXPECT_TRUE(p.useHostExposure);
  EXPECT_TRUE(p.exposureStartApplied);
  // The start rule replaces the document's exposure of 1.5 with the host's 2 stops.
  EXPECT_EQ(p.lighting.exposure, 2.0f);
  EXPECT_EQ(p.lighting.daylightBalance, 0.0f);
  // The ev100 figure falls as exposure rises. Exposure 2 gives 6.61729 here and 0.117289 gives 8.5
  // in EdgeRules; both pairs add up to about 8.61729.
  EXPECT_EQ(log, "EXPOSURE START rule=host exposure=2 ev100=6.61729 balance=0 host_present=1 host_ev=2\n");

  EXPECT_TRUE(p.sunLocation.geolocation);
  EXPECT_EQ(p.sunLocation.latitude, 52.5f);
  EXPECT_EQ(p.sunLocation.month, 12.0f);
  EXPECT_FALSE(p.cameraEnvironments);
  ASSERT_EQ(p.sceneStates.size(), 2u);
  EXPECT_EQ(p.activeSceneState, 1);
  ASSERT_TRUE(p.stateTransition.has_value());
  EXPECT_EQ(p.stateTransition->seconds, 2.0f);
  EXPECT_EQ(p.stateTransition->curve, 3);
  EXPECT_EQ(p.timeline.fps, 24.0);
  ASSERT_EQ(p.timeline.shots.size(), 2u);
  EXPECT_EQ(p.timeline.shots[0].name, "Hall");
  EXPECT_EQ(p.timeline.shots[0].view.azimuth, 0.5f);
  EXPECT_TRUE(p.motionBlur.enabled);
  EXPECT_EQ(p.motionBlur.exposure, 0.5);
  // Fractional steps are cut off, not rounded: 7.9 becomes 7.
  EXPECT_EQ(p.motionBlur.steps, 7);
  EXPECT_EQ(p.projectFilePath, project_.string());
}

// Only the required keys are present, so this pins what a project gets for the sections it leaves
// out.
TEST_F(ProjectDocument, MinimalDocumentGivesTheDefaults) {
  ProjectSettings p = read(Json::parse(R"({"format":"MerrowStudio","version":1,"scene":"cache/scene.bin"})"));
  // Without a camera section there is no stored view, so the scene is framed on load.
  EXPECT_TRUE(p.frameSceneOnLoad);
  EXPECT_EQ(p.camera, CameraState());
  LightingSettings lighting;
  // A project without lighting must match default-built settings with sunColorMode at 2, so the
  // expected value is adjusted before comparing.
  lighting.sunColorMode = 2.0f;
  EXPECT_TRUE(doctest::sameBits(p.lighting, lighting));
  EXPECT_FALSE(p.lightingHasBloomKey);
  EXPECT_TRUE(p.viewportDenoiser);
  EXPECT_EQ(p.viewportPerformance, 1);
  // Here -1 means that no quality was chosen; on the next line it means that no scene state is
  // active.
  EXPECT_EQ(p.viewportDlssQuality, -1);
  EXPECT_EQ(p.activeSceneState, -1);
  EXPECT_FALSE(p.stateTransition.has_value());
  EXPECT_TRUE(p.timeline.shots.empty());
  EXPECT_EQ(p.timeline.endFrame, 150);
  EXPECT_EQ(p.motionBlur.exposure, 1.0 / 60.0);
  EXPECT_EQ(p.clay, ClaySettings());
}

TEST_F(ProjectDocument, VersionsOneAndTwoReadAlike) {
  Json document = fullProject();
  // Captured only to keep the exposure lines out of the test output; the text is dropped.
  testing::internal::CaptureStdout();
  ProjectSettings two = read(document);
  // Nothing but the version number differs between the two reads.
  document["version"] = 1;
  ProjectSettings one = read(document);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(doctest::sameBits(one.lighting, two.lighting));
  EXPECT_EQ(one.cameras, two.cameras);
  EXPECT_EQ(one.sceneStates.size(), two.sceneStates.size());
}

TEST_F(ProjectDocument, DamagedDocuments) {
  // The two JSON layer failures that several rows share: a value of the wrong type, and a required
  // key that is absent.
  const std::string wrongType = doctest::jsonError(platform::kJsonIllegalMethodCall);
  const std::string missing = doctest::jsonError(platform::kJsonValueNotFound);
  // The change function damages one spot in a fresh full project. The failure field is normally
  // the complete expected text; a trailing space marks it as a beginning only, and the scene
  // folder row holds a placeholder.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string failure;
  } cases[] = {
      {"version 3", [](Json& d) { d["version"] = 3; }, runtime("Unsupported project format")},
      {"version text", [](Json& d) { d["version"] = "2"; }, wrongType},
      {"format", [](Json& d) { d["format"] = "merrowstudio", d["version"] = 3; }, runtime("Unsupported project format")},
      {"no format", [](Json& d) { d.erase("format"); }, missing},
      {"no scene", [](Json& d) { d.erase("scene"); }, missing},
      {"scene folder", [](Json& d) { d["scene"] = "cache"; }, "scene"},
      {"camera focus", [](Json& d) { d["camera"]["focus"] = {1, 2}; }, runtime("Camera focus must have three coordinates")},
      {"lighting", [](Json& d) { d["lighting"]["fieldOfView"] = 171; }, runtime("Project contains an invalid numeric value")},
      {"lighting type", [](Json& d) { d["lighting"] = 3; }, wrongType},
      {"denoiser", [](Json& d) { d["viewportDenoiser"] = 1; }, wrongType},
      {"camera thumbnail", [](Json& d) { d["cameras"][0]["thumbnailPng"] = platform::encodeBase64("\xff\xd8\xff" + std::string(60, 'j')); },
       runtime("Invalid camera thumbnail")},
      {"thumbnail size", [](Json& d) { d["cameras"][0]["thumbnailPng"] = std::string(87385, 'A'); },
       runtime("Camera thumbnail text is too large")},
      {"thumbnail text", [](Json& d) { d["cameras"][0]["thumbnailPng"] = "***"; },
       doctest::jsonError(platform::kJsonInvalidArgument)},
      {"duplicate group", [](Json& d) { d["cameraGroups"].push_back({{"name", "OUTSIDE"}}); },
       runtime("Duplicate camera group name")},
      {"too many groups", [](Json& d) {
         // The document already lists "Outside", so 256 more make 257. The names differ, so the
         // duplicate check cannot answer first.
         for (int i = 0; i < 256; ++i) d["cameraGroups"].push_back({{"name", "G" + std::to_string(i)}});
       }, runtime("Too many camera groups")},
      {"render cameras", [](Json& d) { d["renderCameras"]["source"] = "All"; }, runtime("Invalid render camera source")},
      {"exclusion", [](Json& d) { d["renderCameras"]["exclude"] = {""}; }, runtime("Invalid render camera exclusion")},
      {"exclusion type", [](Json& d) { d["renderCameras"]["exclude"] = {3}; }, runtime("Invalid render camera exclusion")},
      {"exclusions", [](Json& d) { d["renderCameras"]["exclude"] = "Kitchen"; }, runtime("Invalid render camera exclusion")},
      {"render output", [](Json& d) { d["renderOutput"] = "depth=12"; }, "Invalid render output settings: "},
      {"caustics", [](Json& d) { d["caustics"]["quality"] = "ultra"; }, runtime("Invalid caustics quality")},
      {"clipper", [](Json& d) { d["clippers"] = {{{"normal", {0, 0, 0}}}}; },
       runtime("Invalid clipper: The clipper normal is zero")},
      {"clipper type", [](Json& d) { d["clippers"] = 5; }, "Invalid clipper: "},
      {"section plane", [](Json& d) { d["sectionPlane"] = {{"normal", {0, 0, 0}}}; },
       runtime("Invalid sectionPlane: The clipper normal is zero")},
      {"aspect", [](Json& d) { d["outputAspect"] = std::string(33, 'a'); }, runtime("Invalid outputAspect")},
      {"aspect ratio", [](Json& d) { d["outputAspectRatio"] = 513; }, runtime("Invalid outputAspectRatio")},
      {"environment source", [](Json& d) { d["environmentSource"] = std::string(17, 'e'); },
       runtime("Invalid environmentSource")},
      {"host source", [](Json& d) { d["hostExposure"]["source"] = std::string(257, 'h'); },
       runtime("Host exposure source is too long")},
      {"start exposure", [](Json& d) { d["startExposure"] = ""; }, runtime("Invalid startExposure")},
      {"scene states", [](Json& d) { d["sceneStates"][1]["name"] = "Day"; }, runtime("Duplicate scene state name")},
      {"transition", [](Json& d) { d["stateTransition"]["seconds"] = 10.5; }, runtime("Invalid stateTransition seconds")},
      {"curve", [](Json& d) { d["stateTransition"]["curve"] = "bounce"; }, runtime("Invalid stateTransition curve")},
      {"motion blur", [](Json& d) { d["motionBlur"]["steps"] = 65; }, runtime("Invalid motion blur setting")},
      {"motion exposure", [](Json& d) { d["motionBlur"]["exposure"] = 0; }, runtime("Invalid motion blur setting")},
      {"animation", [](Json& d) { d["animation"] = "x"; }, wrongType},
      {"animation version", [](Json& d) { d["animation"]["version"] = 2; }, runtime("Unsupported animation format")},
      {"animation shot", [](Json& d) { d["animation"]["shots"][0]["view"]["elevation"] = 2; },
       runtime("Animation contains an invalid numeric value")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so damage from one row cannot hide or cause the failure of
    // another.
    Json document = fullProject();
    c.change(document);
    // Reading may print the exposure line before it fails, so output is captured and dropped.
    testing::internal::CaptureStdout();
    std::string got = failure(document);
    testing::internal::GetCapturedStdout();
    // This message contains the temporary paths, which the table does not spell out, so it is
    // built here. It also shows that a folder in place of the scene file counts as missing.
    if (std::string(c.name) == "scene folder") {
      EXPECT_EQ(got, runtime("Project scene cache is missing: " + (folder_ / "cache").string() +
                             " (named by the project " + project_.string() + "; export the scene again)"));
    } else if (c.failure.size() > 8 && c.failure.back() == ' ') {
      // Only the heading is compared, since the detail after it comes from a lower layer. These
      // rows are written without the "runtime: " prefix, so it is added here.
      EXPECT_EQ(got.rfind("runtime: " + c.failure, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.failure);
    }
  }
}

TEST_F(ProjectDocument, EdgeRules) {
  Json base = Json::parse(R"({"format":"MerrowStudio","version":2,"scene":"cache/scene.bin"})");
  // Copies the minimal project and lays extra top-level keys over it. A key that is already
  // present is replaced whole, not merged.
  auto with = [&](const char* extra) {
    Json document = base;
    document.update(Json::parse(extra));
    return document;
  };
  // Framing stays on when the camera gives no usable view: a lone frameScene of false does not
  // switch it off, and an array in place of the camera object is tolerated.
  EXPECT_TRUE(read(with(R"({"camera":{"frameScene":false}})")).frameSceneOnLoad);
  EXPECT_TRUE(read(with(R"({"camera":[1]})")).frameSceneOnLoad);
  // Explicit eye, forward and up vectors win over frameScene, even when it is true.
  ProjectSettings eye = read(with(R"({"camera":{"frameScene":true,"eye":[0,0,0],"forward":[0,1,0],"up":[0,0,1]}})"));
  EXPECT_FALSE(eye.frameSceneOnLoad);
  EXPECT_TRUE(eye.camera.explicitVectors);

  // The single "clipper" is read because the list gave none. ReadsEverySection covers the opposite
  // case.
  EXPECT_EQ(read(with(R"({"clippers":[],"clipper":{"normal":[0,1,0]}})")).clippers.size(), 1u);

  // A scene named with a drive letter or a network share is simply missing here.
  const std::pair<const char*, fs::path> windowsScenes[] = {
      {R"({"scene":"C:\\studio\\cache\\scene.bin"})", folder_ / "C:" / "studio" / "cache" / "scene.bin"},
      {R"({"scene":"\\\\server\\share\\scene.bin"})", "/server/share/scene.bin"},
  };
  // "C:" becomes an ordinary folder name below the project folder, while the share path starts at
  // the root and is not joined to it. The message must name the resolved path.
  for (const auto& [scene, resolved] : windowsScenes) {
    EXPECT_EQ(failureOf([&] { read(with(scene)); }),
              runtime("Project scene cache is missing: " + resolved.string() + " (named by the project " +
                      project_.string() + "; export the scene again)"))
        << scene;
  }
  // Numbers that are not accepted fall back to 0 without failing. That differs from leaving the
  // key out, which gives 1.
  for (const char* value : {"3", "1.5", "0"}) {
    EXPECT_EQ(read(with((std::string(R"({"viewportPerformance":)") + value + "}").c_str())).viewportPerformance, 0);
  }
  // An unknown quality reads like an absent one.
  EXPECT_EQ(read(with(R"({"viewportDlssQuality":"DLAA"})")).viewportDlssQuality, -1);
  // Both ends of the range are allowed: 512 and 1/512 = 0.001953125. Each is exact in binary, so
  // they can be compared without a tolerance.
  EXPECT_EQ(read(with(R"({"outputAspectRatio":512.0})")).outputAspectRatio, 512.0);
  EXPECT_EQ(read(with(R"({"outputAspectRatio":0.001953125})")).outputAspectRatio, 0.001953125);

  // "host" without host exposure: the reference exposure, and useHostExposure ends false.
  testing::internal::CaptureStdout();
  ProjectSettings reference = read(with(R"({"startExposure":"host","useHostExposure":true})"));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reference.lighting.exposure, 0.11728858947753906f);
  // The balance is the negated exposure, so the two cancel out.
  EXPECT_EQ(reference.lighting.daylightBalance, -0.11728859f);  // physicalSunSky below 0.5
  EXPECT_FALSE(reference.useHostExposure);
  EXPECT_EQ(log, "EXPOSURE START rule=host exposure=0.117289 ev100=8.5 balance=-0.117289 host_present=0 host_ev=0\n");
  // Pairs a lighting object with the daylight balance the start rule should leave. Sky mode 2
  // gives 0. The physical sun and sky give -5, but with the sun at zero intensity that holds only
  // with sky mode 1; otherwise the negated exposure is used. A balance written in the document is
  // kept.
  struct Balance {
    const char* lighting;
    float expected;
  } balances[] = {
      {R"({"skyMode":2})", 0.0f},
      {R"({"physicalSunSky":1})", -5.0f},
      {R"({"physicalSunSky":1,"sunIntensity":0})", -0.11728859f},
      {R"({"physicalSunSky":1,"sunIntensity":0,"skyMode":1})", -5.0f},
      {R"({"daylightBalance":3})", 3.0f},
  };
  for (const auto& b : balances) {
    testing::internal::CaptureStdout();
    // The joined text is a temporary that lives until this statement ends, long enough for with()
    // to parse it.
    ProjectSettings p = read(with((std::string(R"({"startExposure":"reference","lighting":)") + b.lighting + "}").c_str()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.lighting.daylightBalance, b.expected) << b.lighting;
  }

  Json states = with(R"({"sceneStates":[{"name":"A","lighting":{}},{"name":"B","lighting":{}},{"name":"C","lighting":{}}]})");
  // Valid indexes for three states are 0 to 2, so 3 is one past the end and reads as no active
  // state instead of failing.
  states["activeSceneState"] = 3;
  EXPECT_EQ(read(states).activeSceneState, -1);
  states["activeSceneState"] = 2;
  EXPECT_EQ(read(states).activeSceneState, 2);
  // Without any scene states even index 0 is out of range.
  EXPECT_EQ(read(with(R"({"activeSceneState":0})")).activeSceneState, -1);
}

TEST_F(ProjectDocument, FileChecks) {
  Json minimal = Json::parse(R"({"format":"MerrowStudio","version":2,"scene":"cache/scene.bin"})");
  // The three leading bytes are a UTF-8 byte order mark. The reader must skip it, yet it still
  // counts towards the file size.
  std::string text = "\xEF\xBB\xBF" + minimal.dump();
  // Trailing spaces are legal JSON whitespace, so the padding brings the file to exactly the limit
  // without changing its meaning.
  std::string exact = text + std::string(kMaxProjectFileBytes - text.size(), ' ');
  writeText(project_, exact);
  EXPECT_EQ(readProjectFile(project_).scenePath, (folder_ / "cache" / "scene.bin").string());
  // One byte more crosses the limit.
  writeText(project_, exact + " ");
  EXPECT_EQ(failureOf([&] { readProjectFile(project_); }),
            runtime("Project file exceeds 32 megabytes: " + project_.string()));

  fs::path missing = folder_ / "missing.hstudio";
  EXPECT_EQ(failureOf([&] { readProjectFile(missing); }),
            runtime("Cannot open project: " + missing.string() + " (file not found)"));
  // A folder is reported like a missing file.
  EXPECT_EQ(failureOf([&] { readProjectFile(folder_); }),
            runtime("Cannot open project: " + folder_.string() + " (file not found)"));
  // The parent here is a regular file, so the system may report a different error than for a plain
  // missing file; the message must stay the same.
  fs::path belowFile = folder_ / "cache" / "scene.bin" / "project.hstudio";
  EXPECT_EQ(failureOf([&] { readProjectFile(belowFile); }),
            runtime("Cannot open project: " + belowFile.string() + " (file not found)"));

  // The load step names its stage.
  try {
    // The stage name goes in front of the reader's message, and the failure arrives as
    // SceneDataError. ADD_FAILURE catches a call that returns normally, which would otherwise skip
    // the check in the handler.
    loadProjectStage("Project file", missing);
    ADD_FAILURE() << "no error";
  } catch (const SceneDataError& e) {
    EXPECT_EQ(std::string(e.what()), "Project file: Cannot open project: " + missing.string() + " (file not found)");
  }
  // JSON faults pass through the same wrapper. Counting from one, byte 3 is the "o", where the
  // text can no longer be the start of null.
  writeText(project_, "{not json");
  try {
    loadProjectStage("Project file", project_);
    ADD_FAILURE() << "no error";
  } catch (const SceneDataError& e) {
    EXPECT_EQ(std::string(e.what()), "Project file: The JSON text is not valid (at byte 3).");
  }
}

}  // namespace

}  // namespace project_document_test
