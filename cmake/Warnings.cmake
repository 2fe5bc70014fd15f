# Our own code builds with warnings as errors; third-party headers come in as system headers.
function(halvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(HALVANE_SANITIZE)
    # g++ 12 reports false -Wrestrict overlaps in the standard library's string code and a false
    # -Wmaybe-uninitialized in its regex code under the sanitizers.
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
  if(HALVANE_TSAN)
    # clang does not know some of g++'s warning options that the tests turn off.
    target_compile_options(${target} PRIVATE -Wno-unknown-warning-option)
  endif()
endfunction()

# Sources of one folder below src/, found by globbing so that adding a file needs no edit here.
function(halvane_glob out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  set(${out} ${found} PARENT_SCOPE)
endfunction()
