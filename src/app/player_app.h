#pragma once

// The one application object of a run: the UI state the window reads, the input sources, the
// window, the frame sinks, the camera and navigation state, the scene-load job and thread, the
// renderer of the open scene, the opened package, the lighting, and the counters and flags of the
// main loop. UI thread only.

#include <cfloat>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "animation/timeline_camera.h"
#include "renderer/event_log.h"
#include "app/frame_sinks.h"
#include "app/launch_options.h"
#include "app/load_job.h"
#include "app/local_input_source.h"
#include "app/player_settings.h"
#include "app/scripted_input_source.h"
#include "app/ui_state.h"
#include "denoise/idle_denoise.h"
#include "documents/lighting_settings.h"
#include "documents/material_overrides.h"
#include "documents/project_settings.h"
#include "documents/viewer_lights.h"
#include "gpu/gpu_requirements.h"
#include "navigation/camera_states.h"
#include "navigation/cursor_picks.h"
#include "navigation/mood_transition.h"
#include "navigation/navigation_camera.h"
#include "package/package_model.h"
#include "platform/files.h"
#include "renderer/renderer.h"
#include "ui/player_window.h"

// The state of a running video export (animation/video_export_state.h).
struct VideoExportState;

// The updater UI's context of the run (update/update_ui.h).
namespace halvane_update_ui {
struct UiContext;
}

namespace player {

using SteadyTime = std::chrono::steady_clock::time_point;

// Framing of the open scene and its bounds (an empty box until a scene is ready).
struct SceneFraming {
  Vector3f centre{0.0f, 0.0f, 0.0f};
  float radius = 0.0f;
  Vector3f boundsMin{FLT_MAX, FLT_MAX, FLT_MAX};
  Vector3f boundsMax{-FLT_MAX, -FLT_MAX, -FLT_MAX};
};

// The package's player features.
struct PlayerFeatures {
  bool saveCamera = false;
  bool focalLength = false;
  bool verticalCorrection = false;
  bool video = false;
  bool moveSun = false;
};

// The sun's place and time (the project's sunLocation).
struct SunPlace {
  bool enabled = false;
  double latitude = 10.7769;
  double longitude = 106.7009;
  double timeZone = 7.0;
  double northOffset = 0.0;
  std::int32_t year = 2026;
  std::int32_t month = 6;
  std::int32_t day = 21;
  double hour = 10.5;
};

class PlayerApp {
 public:
  // updaterUi: the updater UI the run shows when updates are on (null: none); it outlives the application.
  PlayerApp(LaunchOptions options, PlayerSettingsFile settings, EventLog* eventLog, std::filesystem::path sessionFolder,
            halvane_update_ui::UiContext* updaterUi = nullptr);
  ~PlayerApp();
  PlayerApp(const PlayerApp&) = delete;
  PlayerApp& operator=(const PlayerApp&) = delete;

  // The whole life of the window; returns the exit code.
  std::int32_t run();

  // Opens a package (or reloads the open one) on a load thread; failures go to reportError.
  void startLoad(const std::filesystem::path& path, bool reload);

  // Logs the error, writes the error event, shows the error page and, in a managed run, ends the
  // run with exitCode.
  void reportError(const std::string& code, const std::string& title, const std::string& detail, std::int32_t exitCode);

  // The status line and its log line, once a second while a scene is drawn.
  void updateStatus(double framesPerSecond, double frameMs);
  // The heartbeat event every 30 s, or the render totals at the end of the run.
  void writeHeartbeat(bool final);

  // --- Navigation, walk mode, moods and saved views (the input actions' services) ---------------
  // The gesture forms of orbit, pan and wheel apply: the standard navigation is on, walk mode and
  // the 360 view are off and the camera is a plain perspective one.
  bool canNavigate() const;
  // Orbit, pan and wheel gestures of an action (drag start in z, w; cursor in y, z for the wheel).
  void onOrbitDrag(const InputAction& action);
  void onPanDrag(const InputAction& action);
  void onWheel(const InputAction& action);
  // The interactive camera through the viewport (1 x 1 without a viewport) and its signature.
  ViewFrame currentViewFrame() const;
  std::uint64_t currentViewSignature() const;
  // The viewport's client size; false without a window, a viewport or a positive size.
  bool viewportClientSize(std::int32_t& width, std::int32_t& height) const;
  // What lies under the viewport pixel: a fresh GPU pick near it, else a ray through the collision
  // world, else nothing (kind 0).
  CursorPick pickAtCursor(std::int32_t x, std::int32_t y);
  // The point under the pixel: the pick's point, else a fallback along the cursor ray.
  Vector3f pointUnderCursor(std::int32_t x, std::int32_t y, CursorPick& pick);
  // Posts a GPU pick of the pixel for the hover cache, unless another gesture's pick is waiting or the
  // pixel lies outside the viewport.
  void requestHoverPick(std::int32_t x, std::int32_t y);
  // Switches between walking (true) and flying (false); walking waits for the collision world.
  void toggleWalkMode(bool walk, const std::string& source);
  // Puts the walker on the floor below the camera's eye and the eye at the walker's; false without a
  // collision world or when it has no bounds.
  bool placeWalkerOnFloor();
  // Puts the walker below a camera that was set directly; nothing unless walking.
  void walkFromCamera();
  // Brings the collision world's instances in line with the applied hidden-object list (nothing
  // without a world).
  void syncCollisionVisibility();
  // Applies the mood of this index of the mood list; nothing for an index outside it.
  void selectMood(std::int32_t index);
  // The current view as a saved view of this name (a unique name made from it).
  void saveView(const std::string& name);
  // Renames or deletes the saved view at this strip position; other positions are ignored.
  void renameView(std::int32_t stripPosition, const std::string& name);
  void deleteView(std::int32_t stripPosition);
  // Writes the saved views to a views file at the path (empty: asked for in a dialog).
  void exportViews(const std::string& path);

  // --- Camera path ------------------------------------------------------------------------------
  // A timeline with one shot per stop of the camera path.
  Timeline buildCameraPathTimeline() const;
  // Frames of a path's timeline at its frame rate, the first and the last camera included; 0 for a
  // path that does not move.
  std::int64_t pathFrameCount(const Timeline& timeline) const;
  // Places the camera and the field of view of a timeline camera (not its lens).
  void applyTimelineCamera(const TimelineCamera& placed);
  // After every change of the path: ends the preview, clears the panel's message, logs the path.
  void onCameraPathChanged(const std::string& reason);
  // Starts the export of the camera path as a video (the action's text, x and z).
  void startVideoExport(const InputAction& action);

  // Ends a running video export with the message; nothing without one.
  void cancelVideoExport(const std::string& message);
  // After the last frame: finishes the file, reports it and ends the export.
  void finishVideoExport();
  // Stops the camera-path preview when it plays.
  void stopPathPlayback(const std::string& reason);

  // Carries out one input action.
  void dispatchCommand(const InputAction& action);

  // --- Quality and render size ------------------------------------------------------------------
  // Applies the preset (clamped to 0..2) to the application, the denoiser choice and the renderer;
  // with persist also to the settings file, the log, the event log and the window.
  void setQuality(std::int32_t index, bool persist);
  // The resolution action: stores, persists and logs a new render size and reloads an open scene at
  // that size with its camera kept. Nothing happens for the current size.
  void changeResolution(double width, double height);

  // --- Close prompt, Open dialog, sun test --------------------------------------------------------
  // Asks whether a close request may stop the running video export; true to close.
  bool confirmCloseDuringExport(const std::string& source);
  // The "Export video" dialog in the last export's folder: the chosen file, width and samples per
  // frame (the choices remembered), or false when the user cancelled.
  bool askVideoExportChoice(std::string& path, std::int32_t& requestedWidth, std::int32_t& samples);
  // Asks whether to show a finished video in the file manager, and shows it on Yes.
  void offerToShowVideo(const std::string& path);
  // The scene title with the characters a file name cannot hold replaced by "_".
  std::string fileNameFromTitle() const;
  // The Open dialog; a confirmed file becomes pendingOpen.
  void showOpenDialog();
  // The Save dialog of the views export, in the last export's folder; the chosen file (its folder
  // remembered), or nothing when the user cancelled.
  std::optional<std::filesystem::path> askViewsExportFile();
  // The lighting's sun differs from its baseline by more than half a degree.
  bool sunMoved() const;

  // --- Scene hand-over and drawing ----------------------------------------------------------------
  // Finishes a load whose job is done: joins the thread and takes the scene over, or reports the
  // load's error. Destroys the job on every path.
  void onSceneReady();
  // The drawing turn of the main loop with the capped time step.
  void drawFrame(double timeStep);
  // Saves the current image as PNG (empty path: a timed name in the screenshot folder).
  void saveScreenshot(const std::string& path);

  // --- Camera, mood, walk and view services of the frame and the hand-over --------------------------
  // Switches the view to a camera of the list (project cameras, then saved views) with its scene
  // states, lens and environment; nothing for an index outside the list or without a renderer.
  void selectCamera(std::int32_t index, const std::string& source);
  // The camera's scene states resolved from this lighting and light-override list (left unchanged).
  ResolvedSceneState applySceneState(const CameraStateNames& names, const std::vector<SceneState>& states,
                                     const LightingSettings& settings,
                                     const std::vector<LightOverride>& lights) const;
  // The project camera of the manifest's home camera, else the first "[Home]" camera, else -1.
  std::int32_t findHomeCamera() const;
  // At scene ready: the saved-views file of the package beside the settings file, its views added
  // behind the project's cameras (none with --no-settings).
  void loadSavedViews();
  // The key naming the package's saved-views file, from the manifest's contents alone (empty
  // without a package).
  std::string savedViewsFileKey() const;
  // Appends a view to the camera list and the strip in the group "My views".
  void savedViewsStrip(CameraBookmark view);
  // Writes the saved views to the package's file (deleted when none is left); a failure keeps them
  // in memory, says so and gives false.
  bool persistSavedViews();
  // Shows the text in the status line for 4 seconds before the status may replace it.
  void showNotice(const std::string& text);
  void applyHiddenObjects(const std::vector<std::string>& names);
  // Hand the lists to the renderer. A list the renderer refuses (a material layer the scene does not
  // have) is logged and leaves the shown scene as it was instead of ending the run. A refusal is logged
  // once until a list is taken again: a mood blend hands its list every frame.
  void handMaterialOverrides(const std::vector<MaterialOverride>& overrides);
  void handLightOverrides(const std::vector<LightOverride>& overrides);
  // Starts a transition from this state to the current lighting (called after the lighting changed).
  void startMoodTransition(const LightingState& from);
  // What is shown now: the blend of a running transition, else a copy of the current lighting.
  LightingState blendLightingSettings() const;
  // Once per drawn frame before the draw: the frame's lighting; ends the transition when its time is up.
  LightingSettings finishMoodTransition();
  // The transition's progress at this steady-clock time (seconds): 1 when none runs.
  double transitionProgress(double nowSeconds) const;
  void stepPathPlayback(double timeStep);
  void pollWalkWorld();
  // After a frame: takes the renderer's answer to the GPU pick (the request it took is no longer
  // pending; a newer answer replaces the last one).
  void takeGpuPick(const GpuPickResult& result);
  void applyPickResults();
  void settleWheelZoom(double timeStep);
  void stepVideoExport();
  // Every frame after the first: takes the thumbnail of a saved view once its image has settled (16
  // samples or 2.5 s), or drops it when the view changed first.
  void captureViewThumbnail();
  bool sunIsMovable() const;

  CameraState& camera() { return navigation.camera; }

  // --- State (declaration order is destruction order, reversed) ---------------------------------
  MoodTransition transition;
  SceneFraming framing;
  LaunchOptions options;
  PlayerSettingsFile settings;
  EventLog* eventLog;
  std::filesystem::path sessionFolder;
  halvane_update_ui::UiContext* updaterUi;
  bool toolkitStarted = false;  // the imaging toolkit (shut down with the application)
  UiState uiState;
  LocalInputSource localInput;
  std::unique_ptr<ScriptedInputSource> scriptedInput;
  std::unique_ptr<PlayerWindow> window;
  std::vector<std::unique_ptr<FrameSink>> frameSinks;
  NavigationCamera navigation;
  CursorGestures gestures;  // the cursor picks and the wheel, orbit and pan gestures
  std::unique_ptr<LoadJob> loadJob;
  std::thread loadThread;
  std::unique_ptr<Renderer> renderer;
  // What the frames of the current renderer are asked to do: filled here, handed to the renderer
  // whole (handFrameRequest); a new renderer starts from a default record.
  FrameRequest frameRequest;
  // Hands frameRequest to the renderer, when there is one.
  void handFrameRequest();
  std::unique_ptr<idle_denoise::Controller> idleDenoiser;
  bool interactivePerformance = false;
  bool idleDenoiseEnabled = true;
  std::int32_t idleDenoiseDelayMs = 250;
  std::int32_t idleDenoiseQuality = 0;
  std::optional<k3pkg::OpenedPackage> openedPackage;
  platform::File packageFile;
  ProjectSettings project;
  bool sceneVisibility = false;  // the renderer's live scene state is ready for hidden objects
  LightingSettings lighting;
  LightingSettings publishedLighting;
  SunPlace sunPlace;
  LightingSettings cameraLightingBase;  // the lighting before a camera's own environment
  bool cameraLightingSaved = false;
  std::int32_t quality = 1;
  bool panoramaViewing = false;
  float panoramaFieldOfView = 80.0f;
  std::int32_t renderWidth = 1920;
  std::int32_t renderHeight = 1080;
  bool running = true;
  bool gpuCheckPending = true;
  GpuCheckResult gpuCheck;
  std::filesystem::path lastRequestedPath;
  bool denoiserUnavailable = false;
  bool firstFramePending = false;
  std::int32_t exitCode = 0;
  std::filesystem::path pendingOpen;
  std::optional<CameraState> restoreCamera;
  std::uint32_t recoveryAttempts = 0;
  bool recoveryNoticePending = false;
  float restoreFieldOfView = 45.0f;
  double activeRenderSeconds = 0.0;
  double startPageSeconds = 0.0;  // time steps of an automated run's start-page turns (--exit-after)
  double sceneSeconds = 0.0;
  std::uint64_t sceneFrameIndex = 0;
  std::uint64_t framesDrawn = 0;
  SteadyTime loadStartTime{};
  SteadyTime lastHeartbeatTime{};
  std::shared_ptr<walk::WorldJob> walkWorldJob;  // the collision-world build of the current scene
  SteadyTime walkPendingSince{};                   // when walk mode was asked for while the world was building
  std::ofstream walkLog;
  double walkLogClock = 0.0;
  double walkStepSumMs = 0.0;
  double walkStepMaxMs = 0.0;
  std::uint64_t walkStepCount = 0;
  PlayerFeatures playerFeatures;
  SteadyTime statusHoldUntil{};
  std::string shownDlssNotice;  // the DLSS notice last put on the status line
  bool previewPlaying = false;
  double previewSeconds = 0.0;
  Timeline previewTimeline;
  std::unique_ptr<VideoExportState> videoExport;
  bool freeViewStarted = true;
  SteadyTime warmupStartTime{};
  float sunBaselineAzimuth = 0.0f;
  float sunBaselineElevation = 45.0f;
  bool sunSettling = false;
  SteadyTime sunMovedTime{};
  std::vector<std::int32_t> stripCameras;  // project camera index per strip position
  std::shared_ptr<SceneObjects> sceneObjects;  // the scene owners index of the open scene
  std::vector<LightOverride> lightOverrides;
  std::vector<LightOverride> publishedLightOverrides;
  std::vector<MaterialOverride> materialOverrides;
  std::vector<MaterialOverride> publishedMaterialOverrides;
  std::string lastOverrideRefusal;  // the refusal line logged last; empty once a list is taken
  std::vector<std::string> hiddenObjects;  // the applied hidden-object list
  std::vector<std::string> publishedHiddenObjects;
  std::size_t projectCameraCount = 0;
  SteadyTime firstFrameShownTime{};  // the two first-frame time stamps, cleared by the hand-over
  SteadyTime firstFrameDrawnTime{};
  // A saved view waiting for its thumbnail: its camera index (-1: none), the view it was saved from
  // and when.
  struct PendingThumbnail {
    std::int32_t camera = -1;
    std::uint64_t signature = 0;
    SteadyTime savedAt{};
  };
  PendingThumbnail pendingThumbnail;
  std::filesystem::path savedViewsPath;      // the package's saved-views file; empty: not stored
  bool savedViewsUnreadable = false;         // that file could not be read: set aside before it is replaced

 private:
  // The run's set-up before the loop; returns an exit code when the run ends there.
  std::optional<std::int32_t> setUpRun();
  // One turn of the loop; false when the loop ends.
  bool turn();
  // The steps of dispatchCommand. The package-feature and video-export gates: false when the action
  // stops there.
  bool passesActionGates(const InputAction& action);
  // What any navigation does first: it ends the camera-path preview, logs orbit drags and, the first
  // time the user moves freely, drops a selected camera's lens shift.
  void beforeNavigation(const InputAction& action, bool sceneShown);
  // Orbit, pan, dolly, look and fly.
  void navigateByAction(const InputAction& action, bool sceneShown);
  // Home, camera, camera step and mood.
  void chooseViewByAction(const InputAction& action, bool sceneShown);
  void changeFocalLength(const InputAction& action, bool sceneShown);
  void changeVerticalCorrection(const InputAction& action, bool sceneShown);
  // The sun action: set, dragged, nudged or reset to its baseline.
  void moveSunByAction(const InputAction& action, bool sceneShown);
  void endRun();
  // Reads the manifest in a request (step 9); nothing when the request ended with an error report.
  std::shared_ptr<const k3pkg::ParsedManifest> readRequestManifest(const std::filesystem::path& path);
  // Holds the package file, shows cover and logo, checks the GPU and asks about graphics memory
  // (steps 11 to 17); false when the request ended there.
  bool prepareLoad(const std::filesystem::path& path, const k3pkg::Manifest& manifest);
  // Creates the load job and starts the load thread (steps 18 to 21); the manifest read by the
  // request goes with it, so that the open does not parse it again.
  void launchLoad(const std::filesystem::path& path, bool reload,
                  std::shared_ptr<const k3pkg::ParsedManifest> manifest = nullptr);

  // The load failed: recovery or the error page (the job is still the caller's).
  void onLoadFailed(LoadJob& job);
  // The steps of onSceneReady. The job's renderer replaces the old one; the frame request starts
  // afresh and the idle denoiser is attached anew.
  void takeOverRenderer(LoadJob& job);
  // A package other than the open one: its project, lighting and edits, the sun, the camera strip,
  // the player features, saved views, moods and the navigation settings.
  void takeOverProject(LoadJob& job);
  // The sun's place from the project, and the sun's baseline.
  void placeSunFromProject();
  // The strip's items, cameras and groups: the manifest's camera list, or every project camera.
  void buildCameraStrip(const k3pkg::Manifest& manifest);
  void publishPlayerFeatures(const k3pkg::Manifest& manifest);
  // Navigation speed, framing and bounds of the scene, and the navigation switches of the environment.
  void placeSceneNavigation();
  // The light, material and hidden-object edits, the viewer lights and auto exposure, to the renderer.
  void handSceneEdits();
  // The restored camera of a reload, else the command line's camera, else the home camera.
  void chooseStartCamera();
  // The first image is awaited: the UI's figures, the ready line and the scene_ready event.
  void announceSceneReady(const LoadJob& job);
  // The first drawn frame of a scene (step 20 of the drawing turn).
  void onFirstFrame(double frameMs);
  // The steps of drawFrame. The renderer's per-frame switches: the viewport denoiser once it is
  // ready, the DLSS notice, quality tier, interactive performance, vsync and upscaling.
  void prepareRendererSwitches();
  // The sun settles 250 ms after it was last moved (smoothed unless smoothing is off).
  void settleSun();
  // Physical camera exposure and the look-around view of a panoramic camera, in the frame's lighting.
  void adjustFrameLighting(LightingSettings& frame) const;
  // One walk step, its figures and the walk log.
  void stepWalk(double timeStep);
  // Draws the frame; false when it failed (recovered from a device loss, or reported).
  bool renderFrame(const LightingSettings& frame);
  // The pictures put on screen since the last frame, for the status line.
  void countShownImages();
  // The focal-length label and the vertical-correction mark of the window.
  void updateFocalLabel();
  void updateSunWidget();
  // The status line once a second, the heartbeat every 30 s, and the run-time limit.
  void reportRunStatus();

  // The manifest of the command line's package as the run's set-up read it, for the first request.
  std::shared_ptr<const k3pkg::ParsedManifest> startManifest_;
  SteadyTime lastFrameTime_{};
  SteadyTime lastStatusTime_{};
  // The status line's figures since its last update: the pictures put on screen (the renderer's shown
  // images, not the frames drawn) and the time from one to the next.
  std::uint64_t statusFrames_ = 0;
  double statusFrameMsSum_ = 0.0;
  std::uint64_t statusIntervals_ = 0;
  std::uint64_t lastImagesShown_ = 0;
  SteadyTime lastImageTime_{};
  // Starts the status line's figures afresh at now (a new scene, its first frame).
  void resetStatusFigures(SteadyTime now);
};

// "PLAYER GPU adapter=... vram_mb=... driver=... feature_level=0x... dxr=... sm=0x...".
std::string gpuCheckLogLine(const GpuCheckResult& check);
// The question asked when the adapter has less graphics memory than the package needs.
std::string graphicsMemoryQuestion(std::uint64_t requiredMb, const std::string& adapterName, std::uint64_t availableMb);

// The run is automated: an input script, --exit-after above 0, or --hidden.
bool isAutomatedRun(const LaunchOptions& options);

}  // namespace player
