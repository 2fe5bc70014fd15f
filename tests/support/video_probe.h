#pragma once

// Reads an MP4 file back with the ffprobe and ffmpeg command-line tools: the video stream's
// description as ffprobe reports it, and its frames decoded to BGRA.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// ffprobe's keys of the first video stream (codec_name, profile, width, height, nb_read_frames,
// r_frame_rate, color_primaries, color_transfer, color_space, color_range) and the file's duration;
// empty when ffprobe fails.
std::map<std::string, std::string> probeVideo(const std::filesystem::path& file);

// Every frame of the file as BGRA pixels one after the other (empty when decoding fails).
std::vector<std::uint8_t> decodeVideoBgra(const std::filesystem::path& file);

}  // namespace testsupport
