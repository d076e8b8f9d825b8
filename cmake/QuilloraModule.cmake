# quillora_module(<target> DIR <dir>... [DEPS <libs...>])
# One static library per source folder, from every .cpp/.h in it (non-recursive), so adding a file needs
# no build edit. A folder with no sources yet becomes an interface library carrying its dependencies.
function(quillora_module target)
  cmake_parse_arguments(M "" "" "DIR;DEPS" ${ARGN})
  set(_srcs)
  set(_hdrs)
  foreach(_d ${M_DIR})
    file(GLOB _s CONFIGURE_DEPENDS "${_d}/*.cpp" "${_d}/*.c")
    file(GLOB _h CONFIGURE_DEPENDS "${_d}/*.h")
    list(APPEND _srcs ${_s})
    list(APPEND _hdrs ${_h})
  endforeach()
  if(_srcs)
    add_library(${target} STATIC ${_srcs} ${_hdrs})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

# quillora_gtest(<target> DIR <dir>... [DEPS <libs...>])
# One GoogleTest executable per test folder (or folders), every *_test.cpp in them; each test case is its own
# CTest test.
function(quillora_gtest target)
  cmake_parse_arguments(M "" "" "DIR;DEPS" ${ARGN})
  set(_srcs)
  foreach(_d ${M_DIR})
    file(GLOB _s CONFIGURE_DEPENDS "${_d}/*_test.cpp")
    list(APPEND _srcs ${_s})
  endforeach()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${target} ${_srcs})
  target_link_libraries(${target} PRIVATE ${M_DEPS} quillora_test_support quillora_private_home GTest::gtest_main
    GTest::gmock)
  if(QUILLORA_TSAN)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/tsan/vfork_clone.cpp)
    # Collects the reports of every process a test starts and fails the test on any (CTest runs each test
    # through it; gtest_discover_tests takes the launcher from this property).
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "/bin/bash;${PROJECT_SOURCE_DIR}/cmake/tsan/run_test.sh")
  endif()
  # One target that builds every test program and nothing else (the sanitizer build wants no more).
  if(NOT TARGET quillora_tests)
    add_custom_target(quillora_tests)
  endif()
  add_dependencies(quillora_tests ${target})
  # Instrumented programs run three to seven times slower (the window tests that render hundreds of frames
  # most); on a 2-core machine that needs more room.
  set(_timeout 120)
  if(QUILLORA_TSAN)
    set(_timeout 600)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${_timeout} ENVIRONMENT "QUILLORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
