#pragma once

// Builds animation documents for tests and fuzz seeds: a timeline document ("K3OrlentoTimeline",
// version 1) with members given as JSON text, host-animation objects the same way, and pieces they
// are made of.

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

// {"format": "K3OrlentoTimeline", "version": 1, <members>}; members is JSON text such as
// R"("fps": 24, "loop": false)" (empty for none).
std::string timelineDocument(std::string_view members = "");
// "host": {"format": "K3HostAnimation", "version": 1, <members>}: a member of a timeline document.
std::string hostMember(std::string_view members = "");
// A host-animation object of its own: {"format": "K3HostAnimation", "version": 1, <members>}.
std::string hostObject(std::string_view members = "");
// A JSON array of `count` copies of the element text.
std::string repeatedArray(std::string_view element, std::size_t count);
// A JSON string of `count` copies of the UTF-8 text, then the tail.
std::string repeatedString(std::string_view text, std::size_t count, std::string_view tail = "");

// A timeline whose host animation runs to frame 99999 with `tracks` instance tracks (instances 0, 1,
// ...), each one sample followed by a repeat to the end of the range, which trimming drops again:
// a few bytes of text per track that stand for 100000 samples each.
std::string repeatToTheEndDocument(std::size_t tracks);

// A valid document that fills every section: camera keys, channel tracks, light tracks, the shutter,
// the sun, a host animation with a track of each kind, timed shots with a path and a lens, and the
// shot, editor and playback settings.
std::string fullTimelineDocument();

}  // namespace testsupport
