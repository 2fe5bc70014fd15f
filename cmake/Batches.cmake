# Our libraries compile in batches of sixteen source files: one compiler run reads the standard library, Qt,
# the JSON library and our headers once for the sixteen. What a source file keeps to itself then shares one
# scope with the rest of its batch, so a file keeps its helpers in a namespace of its own inside its
# anonymous namespace (`namespace { namespace manifest_lookup_local { ... } }` in manifest_lookup.cpp) and
# names them from outside it by that namespace; it has no static functions or using-directives at namespace
# scope, and #undefs what it #defines. scripts/check-batches checks that for every source; no file is kept
# out of the batches.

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
