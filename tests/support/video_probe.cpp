/*
 * Runs ffprobe and ffmpeg as child processes and turns their standard output into a key map or raw
 * pixels. A non-zero exit code gives an empty result rather than an exception.
 */
#include "support/video_probe.h"

#include "support/program_run.h"

namespace testsupport {

std::map<std::string, std::string> probeVideo(const std::filesystem::path& file) {
  const ProgramResult result = runProgram(
      "/usr/bin/ffprobe",
      {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,profile,width,height,nb_read_frames,r_frame_rate,color_primaries,color_transfer,"
       "color_space,color_range:format=duration",
       "-of", "default=noprint_wrappers=1", file.string()});
  std::map<std::string, std::string> keys;
  if (result.exitCode != 0) return keys;
  std::size_t start = 0;
  while (start < result.out.size()) {
    std::size_t end = result.out.find('\n', start);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = result.out.size();
    const std::string line = result.out.substr(start, end - start);
    const std::size_t equals = line.find('=');
    // Splits at the first equals sign, so "width=320" is stored as width and 320.
    if (equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return keys;
}

std::vector<std::uint8_t> decodeVideoBgra(const std::filesystem::path& file) {
  const ProgramResult result = runProgram(
      "/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
  if (result.exitCode != 0) return {};
  return std::vector<std::uint8_t>(result.out.begin(), result.out.end());
}

}  // namespace testsupport
