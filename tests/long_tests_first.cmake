# Read by CTest after the test lists of the test programs. `ctest -j` starts the tests of highest COST
# first; a fresh build has no record of past durations, so every test would start in list order, and
# a test of tens of seconds that starts near the end leaves the other processors idle until it ends.
# The tests that run the player (suites named ...Run, ...Runs or ...OnScreen) and the few other suites
# that take many seconds start first, the longest kinds before the others. A test that runs the player
# keeps several processors busy for seconds (its trace, its idle denoiser): PROCESSORS tells `ctest -j`
# so, which then runs fewer of them side by side, so that on a slower machine their timed scripts still
# find the frames and samples they wait for.
get_cmake_property(halvane_variables VARIABLES)
list(FILTER halvane_variables INCLUDE REGEX "^test_[a-z_]+_TESTS$")
foreach(halvane_list IN LISTS halvane_variables)
  foreach(halvane_test IN LISTS ${halvane_list})
    if(halvane_test MATCHES "^(Tour|Hostile)[A-Za-z0-9]*\\.")
      set_tests_properties(${halvane_test} PROPERTIES COST 60 PROCESSORS 4)
    elseif(halvane_test MATCHES "^[A-Za-z0-9]*(Run|Runs|OnScreen)\\.")
      set_tests_properties(${halvane_test} PROPERTIES COST 20 PROCESSORS 2)
    elseif(halvane_test MATCHES "^(IdleImage|CloudGpuBake|PlayerRunSetUp|CausticsTest|HostAnimationReader)\\.")
      set_tests_properties(${halvane_test} PROPERTIES COST 10)
    endif()
  endforeach()
endforeach()
