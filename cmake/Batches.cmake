# Our libraries compile in batches of sixteen source files: one compiler run reads the standard library, Qt,
# the JSON library and our headers once for the sixteen. What a source file keeps to itself (its anonymous
# namespace, static functions and constants) then shares one scope with the rest of its batch, and so do its
# file-scope using-declarations and macros. The files below compile alone: each declares a file-local name
# that a batched file of its library declares or calls by that name too (of two files that share such a name,
# one compiling alone is enough), or has a using-declaration, or a #define that it does not #undef, at file
# scope. A new file with such names belongs in this list.
set(HALVANE_COMPILED_ALONE
    animation/host_animation_reader.cpp animation/timeline_reader.cpp app/camera_path_actions.cpp
    app/local_input_source.cpp app/player_app_frame.cpp app/player_app_ready.cpp app/run_setup.cpp
    denoise/dlss_feature.cpp denoise/frame_generation_presenter.cpp denoise/fsr_upscaler.cpp
    denoise/idle_denoise.cpp denoise/nrd_denoiser.cpp denoise/oidn_denoiser.cpp
    denoise/renderer_denoiser_frame.cpp denoise/renderer_denoiser_startup.cpp denoise/renderer_dlss_rr.cpp
    denoise/renderer_fsr.cpp documents/camera_json.cpp documents/camera_state.cpp
    documents/environment_json.cpp documents/json_access.cpp documents/lighting_json.cpp
    documents/material_json.cpp documents/post_json.cpp documents/project_document.cpp
    documents/saved_views.cpp documents/viewer_lights.cpp gpu/adapter_selection.cpp gpu/compute_pipeline.cpp
    gpu/gpu_requirements.cpp gpu/shader_warmup_mode.cpp navigation/default_framing.cpp
    navigation/navigation_camera.cpp navigation/navigation_gestures.cpp navigation/walk_character.cpp
    package/data_sweep.cpp package/in_use_markers.cpp package/manifest.cpp package/manifest_lookup.cpp
    package/session_folder.cpp package/storage_settings.cpp platform/crypto.cpp platform/d3d12/adapter.cpp
    platform/d3d12/resource.cpp platform/d3d12/root_signature.cpp platform/d3d12/tiled_resources.cpp
    platform/denoise_library.cpp platform/imaging.cpp platform/imaging_png.cpp platform/ini.cpp
    platform/json.cpp platform/machine_info.cpp platform/process_start.cpp platform/shell.cpp
    platform/system_libraries.cpp platform/ui_dialog.cpp platform/ui_message_box.cpp
    platform/ui_window_calls.cpp platform/vendor/fsr3/fsr3.cpp platform/vendor/ngx/ngx_effects.cpp
    platform/vendor/ngx/ngx_frame_generation.cpp platform/vendor/ngx/ngx_runtime.cpp
    platform/vendor/nrd/nrd.cpp platform/video.cpp renderer/caustic_setup.cpp renderer/cloud_backdrop.cpp
    renderer/cloud_gpu_baker.cpp renderer/cube_lut.cpp renderer/event_log.cpp renderer/ies_profile.cpp
    renderer/light_overrides.cpp renderer/light_tree.cpp renderer/material_override_edits.cpp
    renderer/plate_readers.cpp renderer/post_constants.cpp renderer/renderer_acceleration.cpp
    renderer/renderer_accumulation.cpp renderer/renderer_cloud_gpu.cpp renderer/renderer_frame_end.cpp
    renderer/renderer_frame_guard.cpp renderer/renderer_idle.cpp renderer/renderer_live.cpp
    renderer/renderer_material_overrides.cpp renderer/renderer_nrd_pass.cpp renderer/renderer_rr_energy.cpp
    renderer/renderer_shadows.cpp renderer/renderer_stream.cpp renderer/renderer_switches.cpp
    renderer/renderer_texture_cache.cpp renderer/renderer_texture_streaming.cpp renderer/renderer_textures.cpp
    renderer/renderer_trace_size.cpp renderer/renderer_vram_accounting.cpp renderer/scene_features.cpp
    renderer/scene_upload.cpp renderer/sky_bake.cpp renderer/view_projection.cpp scene/light_validation.cpp
    scene/material_records.cpp scene/reflection_payloads.cpp scene/scene_companions.cpp scene/texture_bc.cpp
    scene/texture_bc_upload.cpp textures/bc_codec.cpp textures/cache_file.cpp textures/encode_driver.cpp
    textures/rfb1_bitmaps.cpp textures/texture_service_gpu.cpp textures/texture_streamer_residency.cpp
    textures/texture_streamer_worker.cpp ui/icons.cpp ui/player_window.cpp ui/player_window_pages.cpp
    ui/player_window_path_editor.cpp ui/player_window_strip.cpp ui/player_window_top_bar.cpp
    ui/themed_controls.cpp ui/themed_menu.cpp ui/window_menus.cpp update/http_access.cpp update/manifest.cpp
    update/update_log.cpp update/update_settings.cpp update/update_ui_popup.cpp update/update_ui_results.cpp
    update/version.cpp)
list(TRANSFORM HALVANE_COMPILED_ALONE PREPEND ${CMAKE_SOURCE_DIR}/src/)
set_source_files_properties(${HALVANE_COMPILED_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

function(halvane_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
endfunction()
