/*
 * Writes still images so that the target name appears only once its contents are complete, and
 * adds panorama metadata to JPEG and PNG files. An OutputFile reserves a temporary file beside the
 * target; the caller writes to that path, may run embedPanoramaMetadata on it, and then calls
 * commit() to rename it. Without a commit the destructor deletes the temporary file. The metadata
 * path builds an XMP packet from the settings, inserts it into the file's bytes in memory and
 * replaces the temporary file through a second OutputFile.
 */
#include "renderer/still_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "documents/lighting_settings.h"
#include "package/crc32.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {
namespace still_files_local {

// Advanced once per attempt at a temporary name, across all writes of the process.
std::atomic<std::uint64_t> temporaryNameCounter{0};

std::uint64_t millisecondsSinceStart() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow().time_since_epoch()).count());
}

}  // namespace still_files_local
}  // namespace

// The temporary name is the target's with process id, clock and counter added, such as
// shot.png.812-53100-0.tmp. It lies in the target's folder, so the later move is a rename within
// one folder and not a copy.
OutputFile::OutputFile(fs::path target, bool replaceExisting)
    : target_(std::move(target)), replaceExisting_(replaceExisting) {
  if (!target_.has_filename()) throw std::invalid_argument("Output filename is empty");
  for (int attempt = 0; attempt < 64; ++attempt) {
    fs::path candidate = target_;
    candidate += "." + platform::formatUInt(platform::currentProcessId()) + "-" +
                 platform::formatUInt(still_files_local::millisecondsSinceStart()) + "-" +
                 platform::formatUInt(still_files_local::temporaryNameCounter.fetch_add(1)) + ".tmp";
    int error = 0;
    // createNew fails on an existing name, so success means that this object owns the file. It is
    // closed at once and stays behind empty to hold the name; the writer opens it again by path.
    if (std::optional<platform::File> file = platform::File::tryOpen(candidate, platform::File::Mode::createNew, error)) {
      file->close();
      temporary_ = std::move(candidate);
      return;
    }
    // Only a name already taken is worth another attempt, as the counter makes the next one
    // differ. Other errors, such as a missing folder, would repeat 64 times.
    if (error != EEXIST)
      throw platform::SystemError(error, "Create output temporary file \"" + candidate.string() + "\" failed" +
                                             platform::systemErrorSuffix(error) + ".");
  }
  throw std::runtime_error("Cannot allocate a unique output temporary file");
}

OutputFile::~OutputFile() {
  if (committed_ || temporary_.empty()) return;
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove(temporary_, ignored);
}

// When the rename fails, committed_ stays false, so the destructor still removes the temporary
// file. Without replaceExisting_ the no-replace rename is used, which leaves the decision about an
// existing target to the rename itself and not to an earlier check.
void OutputFile::commit() {
  if (committed_) throw std::logic_error("Output already committed");
  const int error = replaceExisting_ ? platform::renameReplace(temporary_, target_)
                                     : platform::renameNoReplace(temporary_, target_);
  if (error)
    throw platform::SystemError(error, "Replace output file \"" + target_.string() + "\" failed" +
                                           platform::systemErrorSuffix(error) + ".");
  committed_ = true;
  // The move is made durable, as a write-through move is; a failed folder sync changes nothing.
  try {
    // A bare file name has an empty parent path, so the current folder is synced in its place.
    platform::syncDirectory(target_.has_parent_path() ? target_.parent_path() : fs::path("."));
  } catch (const std::exception&) {
  }
}

// --- XMP panorama packet ---------------------------------------------------------------------------

namespace {
namespace still_files_local {

constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kGPanoNamespace = "http://ns.google.com/photos/1.0/panorama/";
// The player's own namespace for the properties GPano has no words for (projection and stereo).
constexpr std::string_view kHalvaneNamespace = "http://ns.halvane-player.org/panorama/1.0/";
// The identifier that opens an XMP APP1 segment of a JPEG file: the namespace and a zero byte.
constexpr std::string_view kJpegXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kPngXmpKeyword = "XML:com.adobe.xmp";

// A setting taken to the nearest whole number and clamped; NaN counts as the low end.
int nearestClamped(float value, int high) {
  // NaN is the one value unequal to itself. It has to be caught before the cast to int, which is
  // undefined for it; infinities are brought into range by the clamp.
  if (!(value == value)) return 0;
  return static_cast<int>(std::clamp(std::round(value), 0.0f, static_cast<float>(high)));
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }
std::string quotedNumber(std::uint64_t value) { return inQuotes(platform::formatUInt(value)); }

void appendBigEndian32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set the
  // higher bits of the value.
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::size_t bigEndian16(std::string_view bytes, std::size_t at) {
  return (std::size_t{static_cast<unsigned char>(bytes[at])} << 8) | static_cast<unsigned char>(bytes[at + 1]);
}

// Walks the APP segments after the two-byte start marker to see whether the file already carries
// an XMP packet, and if not inserts one near the front. On false the bytes are unchanged.
bool embedIntoJpeg(std::string& file, const std::string& packet) {
  // 31 is 2 for the length field plus 29 for the identifier with its zero byte. The field has 16
  // bits, so a packet above 65504 bytes doesn't fit into one segment and is refused.
  const std::size_t segmentLength = packet.size() + 31;  // the length field, the identifier, the packet
  if (segmentLength > 65535) return false;
  const std::string_view bytes = file;
  std::size_t at = 2;
  while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xff) {
    const unsigned marker = static_cast<unsigned char>(bytes[at + 1]);
    // Application segments have markers 0xe0 to 0xef; the first other marker ends the search.
    if (marker < 0xe0 || marker > 0xef) break;
    const std::size_t length = bigEndian16(bytes, at + 2);
    if (marker == 0xe1 && length >= 2 + kJpegXmpId.size() && at + 4 + kJpegXmpId.size() <= bytes.size() &&
        bytes.substr(at + 4, kJpegXmpId.size()) == kJpegXmpId)
      return false;
    // The stored length counts its own two bytes but not the two of the marker, hence the extra 2.
    at += 2 + length;
    if (at + 4 >= bytes.size()) break;
  }
  std::string segment = "\xff\xe1";
  segment.push_back(static_cast<char>(segmentLength >> 8));
  segment.push_back(static_cast<char>(segmentLength & 0xff));
  segment += kJpegXmpId;
  segment += packet;
  std::size_t insertAt = 2;
  if (bytes.size() >= 6 && static_cast<unsigned char>(bytes[2]) == 0xff && static_cast<unsigned char>(bytes[3]) == 0xe0) {
    // A leading APP0 segment has to stay first, so the packet goes behind it. With a length of 16
    // the position is 16 + 4 = 20: two bytes of start marker, two of segment marker, then the
    // segment.
    insertAt = bigEndian16(bytes, 4) + 4;
    if (insertAt > bytes.size()) return false;  // an APP0 segment longer than the file
  }
  // The insertion may reallocate the string, after which the view in bytes must not be read any
  // more.
  file.insert(insertAt, segment);
  return true;
}

// Checks the signature and first chunk, looks through the chunks for an XMP text chunk, and
// inserts a new one if there is none. On false the bytes are unchanged.
bool embedIntoPng(std::string& file, const std::string& packet) {
  constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  const std::string_view bytes = file;
  if (bytes.size() < 34 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR") return false;
  std::size_t at = 8;
  while (at + 8 <= bytes.size()) {
    const std::uint64_t length = bigEndian32(bytes, at);
    const std::string_view type = bytes.substr(at + 4, 4);
    // A chunk is its data plus 12 bytes: length, type and checksum, four each. One that runs past
    // the end stops the search, which also keeps the keyword comparison below within the file.
    if (at + 12 + length > bytes.size()) break;
    if (type == "iTXt" && length > kPngXmpKeyword.size() &&
        bytes.substr(at + 8, kPngXmpKeyword.size() + 1) == std::string(kPngXmpKeyword) + '\0')
      return false;
    if (type == "IEND") break;
    at += 12 + length;
  }
  // Keyword, its zero byte, no compression (flag and method 0), empty language tag and translated
  // keyword, each ended by a zero byte, then the packet.
  std::string typeAndData = "iTXt";
  typeAndData += kPngXmpKeyword;
  typeAndData.append(5, '\0');
  typeAndData += packet;
  std::string chunk;
  // The length field counts the data alone, so the four type bytes are taken off; the checksum
  // below covers type and data together.
  appendBigEndian32(chunk, static_cast<std::uint32_t>(typeAndData.size() - 4));
  chunk += typeAndData;
  appendBigEndian32(chunk, k3pkg::crc32Buffer(typeAndData.data(), typeAndData.size()));
  // 33 is the end of the header chunk, which must come first: 8 bytes of signature, 4 of length, 4
  // of type, 13 of data and 4 of checksum.
  file.insert(33, chunk);
  return true;
}

}  // namespace still_files_local
}  // namespace

std::string buildPanoramaXmp(const LightingSettings& settings, std::uint32_t width, std::uint32_t height) {
  static constexpr const char* kProjections[] = {"perspective",     "equirectangular", "cube-6x1-vray",
                                                 "cube-6x1-pano2vr", "cube-6x1-krpano", "vr180-equirectangular"};
  static constexpr const char* kLayouts[] = {"mono", "left-right", "top-bottom"};
  const int mode = still_files_local::nearestClamped(settings.panoramaMode, 5);
  // An empty string means no metadata; embedXmpPacket refuses it, so the file stays as it is. The
  // clamp to 5 also keeps mode within kProjections.
  if (mode == 0 || width == 0 || height == 0) return {};
  const int layout = still_files_local::nearestClamped(settings.stereoLayout, 2);
  // The picture's size covers both eyes, so it is halved along the axis they share: 8192 x 4096
  // side by side is 4096 x 4096 for each eye.
  const std::uint32_t eyeWidth = layout == 1 ? width / 2 : width;
  const std::uint32_t eyeHeight = layout == 2 ? height / 2 : height;

  std::string x;
  auto line = [&x](std::string_view text) {
    if (!x.empty()) x += '\n';
    x += text;
  };
  line("<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>");
  line("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Halvane\">");
  line(" <rdf:RDF xmlns:rdf=" + still_files_local::inQuotes(still_files_local::kRdfNamespace) + ">");
  line("  <rdf:Description rdf:about=\"\"");
  line("   xmlns:GPano=" + still_files_local::inQuotes(still_files_local::kGPanoNamespace));
  line("   xmlns:Halvane=" + still_files_local::inQuotes(still_files_local::kHalvaneNamespace));
  // The GPano properties describe a single equirectangular picture, so stereo layouts and cube
  // strips get only the Halvane ones below.
  if ((mode == 1 || mode == 5) && layout == 0) {
    const bool halfSphere = mode == 5;
    line("   GPano:ProjectionType=\"equirectangular\"");
    line("   GPano:UsePanoramaViewer=\"True\"");
    // A half sphere is described as a crop of a full panorama twice as wide. With an eye width of
    // 4096 the full width is 8192 and the left edge 2048, which centres the crop. The doubling is
    // done in 64 bits so that it can't wrap.
    line("   GPano:FullPanoWidthPixels=" + still_files_local::quotedNumber(halfSphere ? std::uint64_t{eyeWidth} * 2 : eyeWidth));
    line("   GPano:FullPanoHeightPixels=" + still_files_local::quotedNumber(eyeHeight));
    line("   GPano:CroppedAreaImageWidthPixels=" + still_files_local::quotedNumber(eyeWidth));
    line("   GPano:CroppedAreaImageHeightPixels=" + still_files_local::quotedNumber(eyeHeight));
    line("   GPano:CroppedAreaLeftPixels=" + still_files_local::quotedNumber(halfSphere ? eyeWidth / 2 : 0));
    line("   GPano:CroppedAreaTopPixels=\"0\"");
    line("   GPano:InitialViewHeadingDegrees=\"0\"");
    line("   GPano:PoseHeadingDegrees=\"0\"");
  }
  line("   Halvane:Projection=" + still_files_local::inQuotes(kProjections[mode]));
  line("   Halvane:StereoLayout=" + still_files_local::inQuotes(kLayouts[layout]));
  line("   Halvane:EyeOrder=\"left-first\"");
  const double eyeDistance = layout != 0 ? static_cast<double>(settings.stereoEyeDistance) : 0.0;
  line("   Halvane:EyeDistance=" + still_files_local::inQuotes(platform::formatFixed(eyeDistance, 6)) + "/>");
  line(" </rdf:RDF>");
  line("</x:xmpmeta>");
  line("<?xpacket end=\"w\"?>");
  return x;
}

// The format is judged by the leading bytes, not by a file name. The size test makes the two-byte
// JPEG check valid, and a file shorter than the PNG signature simply compares unequal.
bool embedXmpPacket(std::string& fileBytes, const std::string& packet) {
  if (packet.empty() || fileBytes.size() <= 4) return false;
  if (static_cast<unsigned char>(fileBytes[0]) == 0xff && static_cast<unsigned char>(fileBytes[1]) == 0xd8)
    return still_files_local::embedIntoJpeg(fileBytes, packet);
  if (fileBytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0) return still_files_local::embedIntoPng(fileBytes, packet);
  return false;
}

// Returns true only when the file was replaced by one with the packet. A standard exception on the
// way gives false and leaves the picture without metadata but intact, so the still can be
// committed either way.
bool embedPanoramaMetadata(const fs::path& temporaryPath, const LightingSettings& settings, std::uint32_t width,
                           std::uint32_t height, const fs::path& targetPath) {
  if (still_files_local::nearestClamped(settings.panoramaMode, 5) == 0) return false;
  // The temporary path ends in .tmp, so the type has to come from the target when one is given.
  const std::string extension = platform::asciiFold((targetPath.empty() ? temporaryPath : targetPath).extension().string());
  if (extension != ".jpg" && extension != ".jpeg" && extension != ".png") return false;
  try {
    std::string bytes = platform::readFile(temporaryPath);
    if (!embedXmpPacket(bytes, buildPanoramaXmp(settings, width, height))) return false;
    // Rewriting the file in place would leave it cut short when the write fails; the new bytes go
    // to a file of their own that replaces it only when complete.
    OutputFile rewritten(temporaryPath, true);
    platform::File file = platform::File::open(rewritten.temporaryPath(), platform::File::Mode::createTruncate);
    file.write(bytes.data(), bytes.size());
    // Synced before the rename, so that the name doesn't come to point at contents that haven't
    // reached the disk. Closing comes before it too, as Windows can refuse to rename an open file.
    file.sync();
    file.close();
    rewritten.commit();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
