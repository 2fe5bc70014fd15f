# Our libraries compile in batches of sixteen source files: one compiler run reads the standard library, Qt,
# the JSON library and our headers once for the sixteen. What a source file keeps to itself then shares one
# scope with the rest of its batch, so a file keeps its helpers in a namespace of its own inside its
# anonymous namespace (`namespace { namespace manifest_lookup_local { ... } }` in manifest_lookup.cpp) and
# names them from outside it by that namespace; it has no static functions or using-directives at namespace
# scope, and #undefs what it #defines. scripts/check-batches checks that. The files below still compile
# alone: they declare file-local names that other files of their library declare too.
set(HALVANE_COMPILED_ALONE
    denoise/dlss_feature.cpp denoise/frame_generation_presenter.cpp denoise/fsr_upscaler.cpp
    denoise/idle_denoise.cpp denoise/nrd_denoiser.cpp denoise/oidn_denoiser.cpp
    denoise/renderer_denoiser_frame.cpp denoise/renderer_denoiser_startup.cpp denoise/renderer_dlss_rr.cpp
    denoise/renderer_fsr.cpp renderer/caustic_setup.cpp renderer/cloud_backdrop.cpp renderer/cloud_gpu_baker.cpp
    renderer/cube_lut.cpp renderer/event_log.cpp renderer/ies_profile.cpp renderer/light_overrides.cpp
    renderer/light_tree.cpp renderer/material_override_edits.cpp renderer/plate_readers.cpp
    renderer/post_constants.cpp renderer/renderer_accumulation.cpp
    renderer/renderer_idle.cpp renderer/renderer_material_overrides.cpp
    renderer/renderer_nrd_pass.cpp renderer/renderer_shadows.cpp
    renderer/renderer_stream.cpp renderer/renderer_switches.cpp renderer/renderer_texture_cache.cpp
    renderer/renderer_texture_streaming.cpp renderer/renderer_textures.cpp
    renderer/scene_features.cpp renderer/scene_upload.cpp
    renderer/sky_bake.cpp renderer/view_projection.cpp)
list(TRANSFORM HALVANE_COMPILED_ALONE PREPEND ${CMAKE_SOURCE_DIR}/src/)
set_source_files_properties(${HALVANE_COMPILED_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# -DHALVANE_BATCHES=OFF compiles every file alone (scripts/check-unbatched builds that way).
option(HALVANE_BATCHES "Compile the libraries' sources in batches" ON)
function(halvane_batches target)
  if(HALVANE_BATCHES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    # In a batch every source but the batch's own file reads to the compiler like a header, so a class
    # that a source defines with a member of its own local type would be taken for a header's class
    # that uses another file's local type. Compiled alone (scripts/check-unbatched) the warning stands.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()
