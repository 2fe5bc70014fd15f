/*
 * Reads render queues from JSON text and checks either the failure message or the fields of the
 * resulting jobs. The job and queue helpers build the text, json parses it, and readRenderQueue
 * receives the result together with the project path that relative outputs resolve against. The
 * table covers refusals and limits, where an empty failure string means the queue is accepted; the
 * other tests look at the returned entries. Option, element and region texts inside a job follow
 * the same syntax as when they are parsed on their own.
 */
#include <gtest/gtest.h>

#include "documents/lighting_json.h"
#include "documents/render_queue_json.h"
#include "section_test_support.h"

namespace render_queue_test {

namespace {

using namespace sectiontest;

const std::filesystem::path kProject = "/p/project.ostudio";

// A job object with the required keys and the given extra members.
std::string job(const std::string& name, const std::string& output, const std::string& extra = "") {
  // Name and output are pasted in without JSON escaping, so a caller must double its backslashes:
  // "out\\\\A.png" in C++ is out\\A.png in the JSON and out\A.png once parsed. The extra members
  // come without a leading comma, which is added here only when there are some.
  return R"({"name":")" + name + R"(","samples":64,"output":")" + output + R"(","camera":{},"lighting":{})" +
         (extra.empty() ? "" : "," + extra) + "}";
}

std::string queue(const std::string& job) { return "[" + job + "]"; }

TEST(RenderQueue, TableOfJobs) {
  // Wrong types and absent required keys give the general JSON fault, while well-typed values
  // outside their rules get a specific message. Outputs are compared after resolving and without
  // regard to case, so out\A.png equals OUT/a.PNG, and a.png equals /p/./a.png. Numeric limits
  // have a small tolerance: upscaleFactor 4.00005 passes, 4.001 is an invalid number, and 1.2 is
  // in range but not an allowed factor. The 257 jobs share one output yet report the count, so the
  // count is checked before duplicates.
  const Case cases[] = {
      {"[]", ""},
      {queue(job("A", "a.png")), ""},
      {queue(job("", "a.png")), "Invalid render job name"},
      {queue(job(std::string(128, 'n'), "a.png")), ""},
      {queue(job(std::string(129, 'n'), "a.png")), "Invalid render job name"},
      {R"([{"samples":1,"output":"a.png","camera":{},"lighting":{}}])", kJsonFault},
      {R"([{"name":"A","output":"a.png","camera":{},"lighting":{}}])", kJsonFault},
      {R"([{"name":"A","samples":1000000,"output":"a.png","camera":{},"lighting":{}}])", ""},
      {R"([{"name":"A","samples":0.5,"output":"a.png","camera":{},"lighting":{}}])", "Invalid render job sample count"},
      {R"([{"name":"A","samples":1.5,"output":"a.png","camera":{},"lighting":{}}])", "Invalid render job sample count"},
      {R"([{"name":"A","samples":1000001,"output":"a.png","camera":{},"lighting":{}}])",
       "Invalid render job sample count"},
      {R"([{"name":"A","samples":"8","output":"a.png","camera":{},"lighting":{}}])", kJsonFault},
      {R"([{"name":"A","samples":8,"camera":{},"lighting":{}}])", kJsonFault},
      {R"([{"name":"A","samples":8,"output":"a.png","lighting":{}}])", kJsonFault},
      {R"([{"name":"A","samples":8,"output":"a.png","camera":{}}])", kJsonFault},
      {queue(job("A", "a.gif")), "Invalid render queue output path"},
      {"[" + job("A", "out\\\\A.png") + "," + job("B", "OUT/a.PNG") + "]", "Duplicate render queue output"},
      {"[" + job("A", "a.png") + "," + job("B", "/p/./a.png") + "]", "Duplicate render queue output"},
      {"[" + job("A", "a.png") + "," + job("B", "b.png") + "]", ""},
      {queue(job("A", "a.png", R"("overwrite":1)")), kJsonFault},
      {queue(job("A", "a.png", R"("width":1920,"height":1080)")), ""},
      {queue(job("A", "a.png", R"("width":8)")), kJsonFault},
      {queue(job("A", "a.png", R"("width":8,"height":8)")), "Output size must be 16 to 8192 pixels per side"},
      {queue(job("A", "a.png", R"("timeLimit":86400.00005)")), ""},
      {queue(job("A", "a.png", R"("timeLimit":-1)")), "Project contains an invalid numeric value"},
      {queue(job("A", "a.png", R"("elements":"normals, zdepth")")), ""},
      {queue(job("A", "a.png", R"("elements":"normals,depth")")), "Invalid render job elements"},
      {queue(job("A", "a.png", R"("elements":3)")), kJsonFault},
      {queue(job("A", "a.png", R"("upscaleFactor":0)")), ""},
      {queue(job("A", "a.png", R"("upscaleFactor":1.25)")), ""},
      {queue(job("A", "a.png", R"("upscaleFactor":1.2)")), "Invalid render job upscaleFactor"},
      {queue(job("A", "a.png", R"("upscaleFactor":4.00005)")), ""},
      {queue(job("A", "a.png", R"("upscaleFactor":4.001)")), "Project contains an invalid numeric value"},
      {queue(job("A", "a.png", R"("outputOptions":"jpeg=90")")), ""},
      {queue(job("A", "a.png", R"("outputOptions":"depth=12")")),
       "Invalid render job output options: Output bit depth must be 8, 16 or 32"},
      {queue(job("A", "a.png", R"("outputOptions":"lightselect=a=sun|b=sun")")),
       "Invalid render job output options: Light select member in two groups: sun"},
      {queue(job("A", "a.png", R"("region":"0,0,1,1,crop")")), ""},
      {queue(job("A", "a.png", R"("region":"0.5,0,0.5,1")")), "Invalid render job region"},
      {queue(job("A", "a.png", R"("hiddenObjects":["a","a"])")), "Invalid or duplicate hidden object key"},
      {queue(job("A", "a.png", R"("materials":[{"layer":0}])")), "Invalid material identity or color"},
      {queue(job("A", "a.png", R"("lights":[{"id":-1}])")), "Invalid light identity or tint"},
      {queue(job("A", "a.png", R"("transforms":[])")), kJsonFault},
      {queue(job("A", "a.png", R"("transforms":{"lights":[{"id":-1,"delta":[]}]})")),
       "Invalid or duplicate light transform id"},
      {queue(job("A", "a.png", R"("sequence":"seq/a.mp4")")), ""},
      {queue(job("A", "a.png", R"("sequence":"seq/")")), "Invalid render queue output path"},
      {queue(job("A", "a.png", R"("enabled":"no")")), kJsonFault},
      {"[3]", kJsonFault},
      {"{}", kJsonFault},
      {arrayOf(job("A", "a.png"), 257), "Too many render queue jobs"},
  };
  for (const Case& c : cases) {
    // The text is cut to 140 characters because the row with 257 jobs would flood the failure
    // output.
    EXPECT_EQ(failureOf([&] { readRenderQueue(json(c.text), kProject); }), c.failure) << c.text.substr(0, 140);
  }
}

TEST(RenderQueue, TwoHundredFiftySixJobs) {
  std::string text = "[";
  for (int i = 0; i < 256; ++i) {
    // Each job needs its own output file, since a repeated one would be refused as a duplicate
    // before the size of 256 could be checked.
    text += (i ? "," : "") + job("J" + std::to_string(i), "out/" + std::to_string(i) + ".png");
  }
  text += "]";
  EXPECT_EQ(readRenderQueue(json(text), kProject).size(), 256u);
}

TEST(RenderQueue, ValuesOfAJob) {
  // The elements are given in reverse table order, and the delta is an identity matrix of three
  // rows by four columns, so the checks below can see both being normalised.
  const auto list = readRenderQueue(
      json(queue(job("Final", "renders\\\\final.exr",
                     R"("overwrite":true,"width":1600,"height":900,"timeLimit":120,"elements":"zdepth,normals",)"
                     R"("upscaleFactor":2,"outputOptions":"exr=zips;lightselect=auto","region":"0,0,0.5,0.5",)"
                     R"("hiddenObjects":["b","a"],"lights":[],"transforms":{"objects":[)"
                     R"({"key":"k","delta":[1,0,0,0, 0,1,0,0, 0,0,1,0]}]},"sequence":"seq.mp4","enabled":false)"))),
      kProject);
  ASSERT_EQ(list.size(), 1u);
  const RenderQueueEntry& e = list[0];
  EXPECT_EQ(e.name, "Final");
  // The status does not come from the JSON; the reader fills it in.
  EXPECT_EQ(e.statusText, "Ready");
  EXPECT_FALSE(e.enabled);
  // The sequence path resolves against the project folder just as the output path does.
  EXPECT_EQ(e.sequencePath, std::filesystem::path("/p/seq.mp4"));
  const RenderJob& j = e.job;
  EXPECT_EQ(j.outputPath, std::filesystem::path("/p/renders/final.exr"));
  EXPECT_EQ(j.samples, 64);
  EXPECT_TRUE(j.overwrite);
  ASSERT_TRUE(j.camera.has_value());
  EXPECT_EQ(*j.camera, CameraState{});
  ASSERT_TRUE(j.lighting.has_value());
  // An empty lighting object must give what the lighting reader itself returns for one, so this
  // check follows any change to those defaults.
  EXPECT_EQ(*j.lighting, readLightingSettings(json("{}")));
  EXPECT_EQ(j.outputWidth, 1600);
  EXPECT_EQ(j.outputHeight, 900);
  EXPECT_EQ(j.timeLimit, 120.0);
  EXPECT_EQ(j.elements, (std::vector<int>{7, 8}));
  EXPECT_EQ(j.upscaleFactor, 2.0f);
  EXPECT_EQ(j.outputOptions.exrCompression, 1);
  // The stored option text is the expanded form, not the word auto that the JSON holds.
  EXPECT_EQ(j.outputOptions.lightSelect, "Sun=sun|Environment=env|Emissive=emissive|Lights=lights|ViewerLights=user");
  ASSERT_TRUE(j.region.has_value());
  EXPECT_EQ(j.region->x1, 0.5f);
  // Hidden keys keep the order of the file, b before a, unlike the elements above, which are
  // sorted.
  EXPECT_EQ(j.overrides.hiddenObjects, (std::optional<ObjectKeyList>(ObjectKeyList{"b", "a"})));
  EXPECT_FALSE(j.overrides.materials.has_value());  // absent, not merely empty
  // An empty list that is present stays distinct from an absent one: lights holds a value with no
  // items, while materials holds no value at all. Code that tests just for emptiness would merge
  // the two.
  ASSERT_TRUE(j.overrides.lights.has_value());
  EXPECT_TRUE(j.overrides.lights->empty());
  // The override stays present even though its only object was dropped.
  ASSERT_TRUE(j.overrides.transforms.has_value());
  EXPECT_TRUE(j.overrides.transforms->objects.empty());  // identity removed by normalisation

  // This job has just the required keys, so the checks below fix the defaults of the optional
  // ones. Zero stands for width, time limit and upscale factor when they are not given, and an
  // absolute output path ignores the project folder.
  const auto plain = readRenderQueue(json(queue(job("P", "/abs/p.png"))), kProject);
  const RenderJob& p = plain[0].job;
  EXPECT_TRUE(plain[0].enabled);
  EXPECT_TRUE(plain[0].sequencePath.empty());
  EXPECT_EQ(p.outputPath, std::filesystem::path("/abs/p.png"));
  EXPECT_FALSE(p.overwrite);
  EXPECT_EQ(p.outputWidth, 0);
  EXPECT_EQ(p.timeLimit, 0.0);
  EXPECT_TRUE(p.elements.empty());
  EXPECT_EQ(p.upscaleFactor, 0.0f);
  EXPECT_EQ(p.outputOptions, RenderOutputOptions{});
  EXPECT_FALSE(p.region.has_value());
  EXPECT_EQ(p.overrides, JobOverrides{});
}

}  // namespace

}  // namespace render_queue_test
