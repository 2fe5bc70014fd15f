#pragma once

// What the renderer keeps about its real-time denoisers besides the denoiser form it holds
// (viewport_denoiser.h): the background start-up and its record, the denoiser clock with the standby
// time counted on it, and the DLSS Ray Reconstruction status text together with the failure and
// back-off steps that write it and their log lines.
//
// Threads: the frame's thread (the UI thread). The start-up record is shared with the start-up's own
// thread, and both reach its fields only under the record's mutex (denoiser_startup.h).
//
// Guarantees: the clock counts from the session's creation and never goes back; a session keeps at
// most one start-up record for its life (a second start keeps the first); the status text reads
// "DLSS Ray Reconstruction not probed yet" until the first probe, and a failure step writes it before
// the log line that starts with it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "denoise/fsr_upscaler.h"
#include "denoise/nrd_denoiser.h"
#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"

struct DenoiserStartup;
struct NgxStatus;
class RayReconstructionDenoiser;

class DenoiserSession {
 public:
  DenoiserSession();
  DenoiserSession(const DenoiserSession&) = delete;
  DenoiserSession& operator=(const DenoiserSession&) = delete;

  // --- The clock and the standby time.
  // Milliseconds since the session began, on the program's clock.
  double clockMs() const;
  // The standby time (ms): the one set, else HALVANE_STANDBY_RELEASE_S.
  double standbyMs() const;
  // Sets the standby time in ms; below 0 it comes from HALVANE_STANDBY_RELEASE_S again.
  void setStandbyMs(double ms) { standbyMs_ = ms; }

  // --- The background start-up.
  // The record (null before a start-up).
  const std::shared_ptr<DenoiserStartup>& startup() const { return startup_; }
  // Starts the job for an output of width x height on a thread of its own, and logs it. dlss: the job
  // also reads the DLSS availability report (bringing NGX up with the two folders). Nothing when a
  // record is kept already. Throws the system error when the thread cannot be created.
  void start(const ComPtr<ID3D12Device>& device, std::uint32_t width, std::uint32_t height, bool dlss,
             const std::filesystem::path& ngxDataFolder, const std::filesystem::path& kernelFolder);
  // Keeps a record made elsewhere (a test's, filled by hand) as the start-up's; nothing when one is
  // kept already.
  void adoptStartup(std::shared_ptr<DenoiserStartup> record);
  // True while the start-up's NRD step is not over.
  bool startupRunning() const;
  // Joins the start-up thread; from that thread itself, throws the resource-deadlock error.
  void joinStartup();
  // Joins the start-up thread when its job is over (a job at work is left running).
  void joinStartupIfOver();
  // The start-up's NRD instance, once its NRD step is over (waiting for it), when it was made for
  // width x height without a fixed frame duration; null otherwise. The record keeps none after this.
  NrdDenoiserPtr takeStartupNrd(std::uint32_t width, std::uint32_t height, bool fixedFrameDuration);
  // False while the start-up's upscaler step is not over. Else true, with the start-up's upscaler
  // context in taken when it was made for width x height; the record keeps none after this. True
  // without a start-up.
  bool takeStartupFsr(std::uint32_t width, std::uint32_t height, FsrUpscalerPtr& taken);
  // The start-up's upscaler context once its step is over (null otherwise); the record keeps none.
  FsrUpscalerPtr takeFinishedStartupFsr();
  // False while the start-up's job is at work. Else true, with its DLSS availability report in status
  // when it read one (copied true); true without a start-up.
  bool startupNgxStatus(NgxStatus& status, bool& copied) const;
  // Adds the bytes of the NRD instance and of the upscaler context that the start-up still holds.
  void addStartupMemory(std::uint64_t& nrdBytes, std::uint64_t& fsrBytes) const;

  // --- DLSS Ray Reconstruction's status text and failures.
  const std::string& rrStatus() const { return rrStatus_; }
  // The NGX status taken over: the availability message, or the status's own text; logs the outcome.
  void noteRrProbe(bool available, const std::string& unavailableText);
  // A feature built: "DLSS Ray Reconstruction <quality> <w>x<h>".
  void noteRrReady(const char* qualityName, std::uint32_t renderWidth, std::uint32_t renderHeight);
  // One back-off step of rr: the delay of the step (or giving up after the fourth) and its status
  // text in status.
  static void rrBackoffStep(RayReconstructionDenoiser& rr, std::string& status, const std::string& reason);
  // The current back-off delay has passed (never once given up); without the form nothing failed.
  static bool rrBackoffElapsed(const RayReconstructionDenoiser* rr);
  // The back-off step a failure takes from its third in a row on: the renderer's own
  // (Renderer::noteDlssRrFailure, which comes back to rrBackoffStep), given the status text to fill
  // and the failure's message.
  using RrBackoff = std::function<void(std::string& status, const std::string& reason)>;
  // A failure while creating the feature or its inputs: the feature released, a retry or (from the
  // third failure in a row) the step backoff, and the status line.
  void noteRrCreateFailure(RayReconstructionDenoiser& rr, const std::string& message, const RrBackoff& backoff);
  // A failure while evaluating it in the frame: a re-creation with a history reset or (from the third
  // failure in a row) the step backoff, and the status line with the sizes.
  void noteRrEvaluateFailure(RayReconstructionDenoiser& rr, const std::string& message, std::uint32_t traceWidth,
                             std::uint32_t traceHeight, const RrBackoff& backoff);
  // While a back-off of rr is in force: false until its delay has passed, then the retry (true). True
  // without the form or a failure.
  bool rrRetryWhenDue(RayReconstructionDenoiser* rr);

 private:
  std::chrono::steady_clock::time_point epoch_;
  double standbyMs_ = -1.0;  // < 0: HALVANE_STANDBY_RELEASE_S
  std::shared_ptr<DenoiserStartup> startup_;
  std::string rrStatus_ = "DLSS Ray Reconstruction not probed yet";
};
