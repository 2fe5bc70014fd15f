#pragma once

// Measures and the fade of the idle image on the 8-bit display images (four bytes a pixel, blue,
// green, red, alpha; rows rowPitch bytes apart): the luminance of a pixel is 0.0722 B + 0.7152 G +
// 0.2126 R, alpha ignored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "documents/lighting_settings.h"
#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"

// Detail of an image: the mean squared Laplacian of its luminance averaged over 2 x 2 blocks, over the
// interior of the block grid; 0 when a side is below 6 pixels.
double laplacianEnergy(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                       std::size_t rowPitch);

// The 99th percentile over whole 16 x 16 blocks of the absolute mean luminance difference, denoised
// against live; 0 when a side is below 16 pixels.
float idleImageChange(const std::vector<std::uint8_t>& live, const std::vector<std::uint8_t>& denoised,
                      std::int32_t width, std::int32_t height, std::size_t rowPitch);

// The sum of the luminance of every 4-byte group.
double displayLuminanceSum(const std::vector<std::uint8_t>& bytes);

// The same in linear light: each byte decoded by the sRGB transfer function (the display's encode undone)
// before the luminance weights apply. Unlike the sum of the bytes, it does not grow when a picture is
// smeared: the encode is concave, so a sharp picture's bytes sum lower than a blurred one's of the same light.
double displayLightSum(const std::vector<std::uint8_t>& bytes);

// The measures of a live and a denoised display image taken together, each equal to its function's result on
// its own (the same sums in the same order): displayLuminanceSum, displayLightSum, laplacianEnergy of both,
// idleImageChange.
struct IdleImageMeasures {
  double liveLuminance = 0.0, denoisedLuminance = 0.0;
  double liveLight = 0.0, denoisedLight = 0.0;
  double liveDetail = 0.0, denoisedDetail = 0.0;
  float change = 0.0f;
};
// The relative change of the total light, denoised against live (displayLightSum): the energy step of the
// hold test; 0 when the live image is black.
float linearLightStep(const IdleImageMeasures& m);

IdleImageMeasures measureIdleImages(const std::vector<std::uint8_t>& live, const std::vector<std::uint8_t>& denoised,
                                    std::int32_t width, std::int32_t height, std::size_t rowPitch);

// count pixels of three floats into four, alpha 1; a value that is not finite and non-negative becomes 0.
void widenDenoisedPixels(const float* in, float* out, std::size_t count);

// out[i] = (live[i] (256 - k) + denoised[i] k + 128) >> 8 with k = clamp(t, 0, 1) x 256 rounded: a mix
// with 8 fractional bits. out may be live.
void blendDisplayBytes(const std::uint8_t* live, const std::uint8_t* denoised, std::uint8_t* out, std::size_t count,
                       float t);

// The renderer's idle image: the resting view's accumulation, captured for the idle denoiser, its
// denoised result shown and faded in over the live picture, or held back. It owns the idle state of
// the frames (allowed, active, showing, fade pending, the leave reason and the post settings the shown
// image was made with), the capture request and the snapshot of the last capture, the hold measures of
// the last result, the fade's weight and the display generations it mixes, the two display images
// (live and denoised bytes), and the GPU targets: the mapped readback of the snapshot, the idle image
// and its upload, the display readback and upload, the display copy, the post constants, the idle
// trace's timestamps and the auxiliary (albedo and normal) buffer. The Renderer holds one and none of
// these fields; its named operations (decideIdle, uploadIdleDenoised, blendIdleImage, ...) bring the
// device and command list and call these members.
//
// Threads: the thread that draws calls every member. The idle denoiser's worker thread reads the
// snapshot's pixels (the mapped readback) while it copies a job; the controller asks for a new capture
// only when its worker is neither busy nor holds a job or a result, so the readback is not written while
// the worker reads it, and it waits for that copy before it ends (the readback lives until the renderer's
// end).
//
// Guarantees: showing and a pending fade hold only while the view is idle (entering and leaving clear
// them); a pending fade has both display images of the same size; a snapshot is taken only from a
// recorded capture of the readback's size, and once handed over it is gone; the measures start afresh with
// each result; the display copy holds the picture of copyGeneration().
class IdleImage {
 public:
  // The snapshot of the idle image the last capture took: pointers into the mapped readback (four
  // floats per pixel each), valid until the next capture or the renderer's end. A null colour means
  // none is waiting.
  struct Snapshot {
    const float* color = nullptr;
    const float* albedo = nullptr;
    const float* normal = nullptr;
    std::int32_t width = 0, height = 0;
    std::uint32_t samples = 0;
    std::uint64_t epoch = 0;
  };
  // The hold measures of the last result: the relative change of total luminance (denoised against
  // live), the same in linear light, the step the hold test compares (a result is held for want of
  // light only when it is darker by both measures: a smeared picture's bytes sum higher than a sharp
  // one's of the same light; a picture whose light sits in bright blotches carries more light than its
  // bytes show), the detail ratio, the live picture's detail and the 99th-percentile block change.
  struct Measures {
    float step = 0.0f;
    float stepLinear = 0.0f;
    float holdStep = 0.0f;
    float detail = 1.0f;
    double liveDetail = 0.0;
    float change = 0.0f;
  };

  // --- The idle state of the frames ---
  // Whether the resting view is due for the idle image: written each frame by the idle denoiser's
  // controller (or a caller standing in for it).
  bool idleEnabled() const { return idleEnabled_; }
  void setIdleEnabled(bool due) { idleEnabled_ = due; }
  // The previous frame was an idle frame.
  bool active() const { return active_; }
  // A denoised result is in the idle image ("showing denoised").
  bool showing() const { return showing_; }
  // A shown result is still fading in ("blend pending").
  bool fadePending() const { return fadePending_; }
  // Why the idle image did not stay valid for the frame; empty when it did.
  const std::string& leaveReason() const { return leaveReason_; }
  void judge(const char* leaveReason) { leaveReason_ = leaveReason ? leaveReason : ""; }
  // The post settings the shown image was made with.
  const LightingSettings& baseline() const { return baseline_; }
  // The view goes idle: the baseline is the frame's settings and the image's display generation the
  // camera's; nothing is shown or fading.
  void enter(const LightingSettings& settings, std::uint64_t cameraGeneration);
  // The view leaves idle: nothing is shown or fading.
  void leave();

  // --- The capture and its snapshot ---
  void requestCapture() { captureRequest_ = true; }
  bool captureRequested() const { return captureRequest_; }
  void dropCaptureRequest() { captureRequest_ = false; }
  // An idle frame's steps begin: no capture recorded yet.
  void forgetRecordedCapture() { captureRecorded_ = false; }
  // The due capture was recorded into the readback when `recorded`; the request is answered either way.
  void captureRecorded(bool recorded) {
    captureRecorded_ = recorded;
    captureRequest_ = false;
  }
  // After the submit: the snapshot of a recorded capture of a width x height trace; false when none was.
  bool takeSnapshot(std::int32_t width, std::int32_t height, std::uint32_t samples, std::uint64_t epoch);
  const Snapshot& snapshot() const { return snapshot_; }
  // The snapshot, handed over once.
  Snapshot handOverSnapshot();

  // --- The hold test of a result ---
  const Measures& measures() const { return measures_; }
  // A result arrives: its measures start afresh.
  void startMeasures() { measures_ = {}; }
  // The measures of the two display images, as the hold test reads them.
  IdleImageMeasures measureDisplays() const;
  void takeMeasures(const IdleImageMeasures& m);
  // Whether a result with these minimums is held back (and the live picture can go back).
  bool holdsBack(float minimumStep, float minimumDetail) const;
  // The result is in the idle image; a held result gives back whether one was shown before.
  void resultWritten() { showing_ = true; }
  void resultHeldBack(bool wasShowing) { showing_ = wasShowing; }

  // --- The fade ---
  // While a fade is pending and both images are whole, the live image becomes the mix on screen (the
  // fade baked in) and its display generation is returned; otherwise nothing changes.
  std::optional<std::uint64_t> bakeFade();
  // A shown result fades in from 0 over the live picture of liveGeneration.
  void startFade(const LightingSettings& post, std::uint64_t denoisedGeneration, std::uint64_t liveGeneration);
  // The two display images are of one size (a fade step can mix them).
  bool imagesMatch() const { return live_.size() == denoised_.size(); }
  // The fade at weight t (not clamped): the mix into the display upload.
  void stageFade(float t);
  void finishFade() { fadePending_ = false; }
  // The shown image made again with new post settings.
  void rebase(const LightingSettings& settings) { baseline_ = settings; }
  float fadeWeight() const { return blendFactor_; }
  std::uint64_t liveGeneration() const { return liveGeneration_; }
  std::uint64_t denoisedGeneration() const { return denoisedGeneration_; }
  std::uint64_t imageGeneration() const { return imageGeneration_; }

  // --- The display images ---
  // The display readback into the live or the denoised image.
  void readDisplay(bool live);
  // The live image into the display upload, byte for byte.
  void stageLive();
  bool liveWhole() const { return live_.size() == displayBytes_; }

  // --- The display copy and the list that holds it ---
  ComPtr<ID3D12Resource>& displayCopySlot() { return displayCopy_; }
  ID3D12Resource* displayCopy() const { return displayCopy_.Get(); }
  std::uint64_t copyGeneration() const { return copyGeneration_; }
  void displayCopied(std::uint64_t generation) { copyGeneration_ = generation; }
  // The open list ends with the output texture holding the display copy.
  void displayHeldIn(const ID3D12Resource* output) {
    heldInList_ = output != nullptr;
    heldOutput_ = output;
  }
  // The list was reset, or submitted with this fence value.
  void listReset() { heldInList_ = false; }
  void listSubmitted(std::uint64_t fenceValue) {
    heldFence_ = heldInList_ ? fenceValue : 0;
    heldInList_ = false;
  }
  // The output texture still holds the display copy: the last list the queue ran (fenceValue) ended so.
  bool outputHoldsCopy(std::uint64_t fenceValue, const ID3D12Resource* output) const {
    return heldFence_ != 0 && heldFence_ == fenceValue && output && displayCopy_ && heldOutput_ == output;
  }

  // --- The GPU targets ---
  ID3D12Resource* auxBuffer() const { return aux_.Get(); }
  void adoptAuxBuffer(ComPtr<ID3D12Resource> buffer) { aux_ = std::move(buffer); }
  ID3D12Resource* readback() const { return readback_.Get(); }
  const std::uint8_t* readbackMap() const { return readbackMap_; }
  std::uint64_t readbackPixels() const { return readbackPixels_; }
  // The readback, mapped for good, made for this many pixels.
  void adoptReadback(ComPtr<ID3D12Resource> buffer, const std::uint8_t* map, std::uint64_t pixels);
  ID3D12Resource* image() const { return image_.Get(); }
  ID3D12Resource* upload() const { return upload_.Get(); }
  void adoptImage(ComPtr<ID3D12Resource> image) { image_ = std::move(image); }
  void adoptUpload(ComPtr<ID3D12Resource> upload) { upload_ = std::move(upload); }
  ID3D12Resource* displayReadback() const { return displayReadback_.Get(); }
  ID3D12Resource* displayUpload() const { return displayUpload_.Get(); }
  const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& displayFootprint() const { return footprint_; }
  void adoptDisplayBuffers(ComPtr<ID3D12Resource> readback, ComPtr<ID3D12Resource> upload,
                           const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& footprint, std::uint64_t bytes);
  ID3D12Resource* postConstants() const { return postConstants_.Get(); }
  void adoptPostConstants(ComPtr<ID3D12Resource> buffer) { postConstants_ = std::move(buffer); }

  // --- The idle trace's timestamps ---
  ID3D12QueryHeap* timestampHeap() const { return timestampHeap_.Get(); }
  ID3D12Resource* timestampReadback() const { return timestampReadback_.Get(); }
  // The heap and its readback for a queue of this frequency; a frequency of 0 makes none.
  void adoptTimestamps(std::uint64_t frequency, ComPtr<ID3D12QueryHeap> heap, ComPtr<ID3D12Resource> readback);
  // The queries could not be made.
  void dropTimestamps();
  // The trace's two timestamps were resolved into the readback.
  void timestampsResolved() { timestampsPending_ = true; }
  // The GPU time of the last idle trace in milliseconds, -1 when unavailable; read once.
  double traceGpuMs();

 private:
  bool idleEnabled_ = false;
  bool active_ = false;
  bool showing_ = false;
  bool fadePending_ = false;
  std::string leaveReason_;
  LightingSettings baseline_;

  bool captureRequest_ = false;
  bool captureRecorded_ = false;
  Snapshot snapshot_;

  Measures measures_;
  float blendFactor_ = 0.0f;
  std::uint64_t copyGeneration_ = 0, imageGeneration_ = 0, liveGeneration_ = 0, denoisedGeneration_ = 0;
  std::vector<std::uint8_t> live_, denoised_;
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint_{};
  std::uint64_t displayBytes_ = 0;

  bool heldInList_ = false;
  std::uint64_t heldFence_ = 0;
  const ID3D12Resource* heldOutput_ = nullptr;

  ComPtr<ID3D12Resource> aux_;                // W x H x 32 bytes: albedo, then normals
  ComPtr<ID3D12Resource> readback_;           // W x H x 48 bytes, readback heap, mapped for good
  const std::uint8_t* readbackMap_ = nullptr;
  std::uint64_t readbackPixels_ = 0;
  ComPtr<ID3D12Resource> image_;              // W x H x 16 bytes, default heap: the denoised result
  ComPtr<ID3D12Resource> upload_;             // W x H x 16 bytes, upload heap
  ComPtr<ID3D12Resource> displayReadback_;    // the output texture's footprint, readback heap
  ComPtr<ID3D12Resource> displayUpload_;      // the same size, upload heap
  ComPtr<ID3D12Resource> displayCopy_;        // like the output texture, resting as a copy destination
  ComPtr<ID3D12Resource> postConstants_;      // 768 bytes, upload heap: the idle image's post block
  ComPtr<ID3D12QueryHeap> timestampHeap_;
  ComPtr<ID3D12Resource> timestampReadback_;  // 16 bytes
  std::uint64_t timestampFrequency_ = 0;
  bool timestampsPending_ = false;
};
