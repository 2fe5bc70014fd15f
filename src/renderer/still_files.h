#pragma once

// Still image files: the temporary file a still is written to before it replaces its target, and the
// XMP packet with the panorama properties that a still of a panoramic camera carries.

#include <cstdint>
#include <filesystem>
#include <string>

struct LightingSettings;

// One write of a file that must never be seen half-written. The constructor creates a new, empty file
// "<target>.<pid>-<ms since start>-<counter>.tmp" beside the target; the writer fills it; commit moves
// it over the target (durably, replacing an existing target only when allowed). Without a commit the
// destructor deletes the temporary file, so a failed write leaves the target as it was.
class OutputFile {
 public:
  // Throws std::invalid_argument "Output filename is empty" when the target has no file name,
  // platform::SystemError when the temporary file cannot be created.
  OutputFile(std::filesystem::path target, bool replaceExisting);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::filesystem::path& targetPath() const { return target_; }
  const std::filesystem::path& temporaryPath() const { return temporary_; }
  bool committed() const { return committed_; }

  // Moves the temporary file over the target. Throws std::logic_error "Output already committed" on
  // a second call and platform::SystemError ("Replace output file ...") when the move fails; the
  // temporary file is then still deleted by the destructor.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool committed_ = false;
  bool replaceExisting_ = false;
};

// The XMP packet of a still of width x height pixels rendered with these settings: GPano properties
// for a mono equirectangular or 180-degree still, and the player's own projection, stereo layout, eye
// order and eye distance. Empty for a perspective still (panorama mode 0) or a size of 0.
std::string buildPanoramaXmp(const LightingSettings& settings, std::uint32_t width, std::uint32_t height);

// Inserts the packet into the bytes of a JPEG file (an APP1 segment after the JFIF APP0 segment, else
// after SOI) or a PNG file (an iTXt chunk right after IHDR). False, with the bytes unchanged, for an
// empty packet, a file that already holds XMP, a packet too large for a JPEG segment, or any other
// or damaged file.
bool embedXmpPacket(std::string& fileBytes, const std::string& packet);

// Embeds the panorama packet into the finished file at temporaryPath, whose kind is told by the
// extension of targetPath (of temporaryPath when targetPath is empty): ".jpg", ".jpeg" or ".png" in any
// letter case. The new bytes go to a second temporary file beside it that replaces it only once they
// are completely written, so a failure leaves the file complete, without metadata. Returns whether
// the packet was written; never throws.
bool embedPanoramaMetadata(const std::filesystem::path& temporaryPath, const LightingSettings& settings,
                           std::uint32_t width, std::uint32_t height, const std::filesystem::path& targetPath);
