/*
 * Builds JSON text by plain concatenation, without a JSON library. Two wrappers put the format and
 * version members in front of the caller's members, one for a timeline and one for a host
 * animation, and the host object can be nested in the timeline as a member. The two larger
 * documents are made by passing host text through these wrappers. Nothing is parsed or escaped, so
 * a malformed fragment comes out malformed, which lets a caller build invalid documents too.
 */
#include "support/timeline_document.h"

#include <string>

namespace testsupport {

std::string timelineDocument(std::string_view members) {
  std::string text = R"({"format": "K3OrlentoTimeline", "version": 1)";
  // The separator is added only when there are members, since a trailing comma before the closing
  // brace would not be valid JSON.
  if (!members.empty()) text += ", " + std::string(members);
  return text + "}";
}

std::string hostObject(std::string_view members) {
  std::string text = R"({"format": "K3HostAnimation", "version": 1)";
  if (!members.empty()) text += ", " + std::string(members);
  return text + "}";
}

std::string hostMember(std::string_view members) { return R"("host": )" + hostObject(members); }

// A count of 0 gives "[]"; the comma goes before each element but the first, so "7" three times
// gives [7,7,7].
std::string repeatedArray(std::string_view element, std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += element;
  }
  return text + "]";
}

// The text goes in unescaped, so quotes and backslashes must already be JSON escapes: "ab" twice
// with the tail "c" gives "ababc" in quotes.
std::string repeatedString(std::string_view text, std::size_t count, std::string_view tail) {
  std::string result = "\"";
  for (std::size_t i = 0; i < count; ++i) result += text;
  return result + std::string(tail) + "\"";
}

std::string repeatToTheEndDocument(std::size_t tracks) {
  std::string list;
  for (std::size_t i = 0; i < tracks; ++i) {
    if (i > 0) list += ",";
    // The twelve numbers are an identity transform of three rows of four. One written sample and
    // 99999 repeats cover frames 0 to 99999, which is 100000 samples.
    list += R"({"instance":)" + std::to_string(i) + R"(,"samples":[[1,0,0,0,0,1,0,0,0,0,1,0],{"repeat":99999}]})";
  }
  return timelineDocument(hostMember(R"("end": 99999, "instances": [)" + list + "]"));
}

std::string fullTimelineDocument() {
  // A repeat entry counts further copies of the sample before it, so the first camera has 1 + 2 +
  // 1 = 4 samples.
  const std::string host = hostMember(R"(
    "source": "Modeler", "fps": 24, "start": 0, "end": 9, "activeCamera": "Cam B", "outOfRange": ["loop", "hold"],
    "onDemand": true, "proxyFrames": false,
    "cameras": [
      {"source": "Cam B", "name": "Bee", "samples": [
        {"eye": [0, -5, 2], "forward": [0, 1, 0], "up": [0, 0, 1], "fieldOfView": 50},
        {"repeat": 2},
        {"eye": [1, -5, 2], "forward": [0, 1, 0], "up": [0, 0, 1], "focusDistance": 4}]},
      {"source": "Cam A", "start": 5, "samples": [{"eye": [0, 0, 1], "forward": [1, 0, 0], "up": [0, 0, 1]}],
       "ort": ["hold", "pingpong"]}],
    "instances": [{"instance": 42, "samples": [[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], {"repeat": 3}]}],
    "lights": [{"id": 7, "source": "Lamp", "samples": [
      {"enabled": false}, {"color": [1, 0.5, 0.25], "intensityScale": 2},
      {"record": {"position": [0, 0, 3], "type": 1, "color": [1, 1, 1], "radiance": 10, "axisU": [1, 0, 0],
                  "radius": 0.1, "axisV": [0, 1, 0], "area": 0.04, "normal": [0, 0, -1], "flags": 3,
                  "directional": 0}}]}],
    "environment": [{"channel": "exposure", "samples": [0, 1, 2]}, {"channel": "sunHour", "samples": [1]}])");
  // Camera and exposure keys are listed with the later time first, so a reader can't rely on file
  // order. The path's 20 numbers are two frames of ten. The host text brings no commas of its own;
  // the literals on either side supply them.
  return timelineDocument(R"(
    "fps": 25, "startFrame": 0, "endFrame": 250, "loop": false, "cameraMode": "eyeTarget",
    "camera": [
      {"time": 2, "interp": "linear", "name": "Second", "fieldOfView": 60, "view": {"azimuth": 1, "distance": 20}},
      {"time": 0, "easeIn": true, "view": {"eye": [0, -10, 2], "forward": [0, 1, 0], "up": [0, 0, 1]}}],
    "channels": {
      "exposure": [{"time": 1, "value": 2}, {"time": 0, "value": -1, "interp": "step"}],
      "skyMode": [{"time": 0, "value": 1, "interp": "smooth"}],
      "notAChannel": [{"time": 0}]},
    "lights": [
      {"id": 65536, "source": "Sun lamp", "multiplier": [{"time": 0, "value": 2}]},
      {"id": 3, "enabled": [{"time": 0, "value": 0}, {"time": 1, "value": 1}]}],
    "shutter": [{"time": 0, "value": 0.01}],
    "sun": {"enabled": true, "latitude": 48.85, "longitude": 2.35, "timeZone": 1, "northOffset": 15,
            "year": 2030.5, "intensity": 1.5},
    )" + host + R"(,
    "shotTiming": 2,
    "shots": [
      {"name": "Hall", "duration": 4, "fieldOfView": 55, "view": {"azimuth": 0.5, "elevation": 0.2,
       "distance": 12, "focus": [1, 2, 3]}, "hold": 1, "ease": "slowBoth",
       "lens": {"dofFocusDistance": 5, "dofFStop": 2.8}},
      {"name": "Walk", "view": {}, "path": {"fps": 24, "frames": [0, 0, 1.7, 0, 1, 0, 0, 0, 1, 50,
                                                                  0, 1, 1.7, 0, 1, 0, 0, 0, 1, 55]}},
      {"name": "Roof", "cut": true, "view": {"eye": [5, 5, 30], "forward": [0, 0, -1], "up": [0, 1, 0]}}],
    "shotSettings": {"autoTransition": false, "evenSpeed": false, "speed": "easeAtShots", "equalize": 0.5},
    "editor": {"shotView": true, "timeDisplay": "timecode", "snap": "seconds"},
    "playback": {"speed": 2, "forceResolution": true, "width": 1280.7, "height": 720})");
}

}  // namespace testsupport
