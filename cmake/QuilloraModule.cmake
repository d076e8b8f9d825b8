# quillora_module(<target> DIR <dir> [DEPS <libs...>])
# One static library per source folder, from every .cpp/.h in it (non-recursive), so adding a file needs
# no build edit. A folder with no sources yet becomes an interface library carrying its dependencies.
function(quillora_module target)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${M_DIR}/*.cpp" "${M_DIR}/*.c")
  file(GLOB _hdrs CONFIGURE_DEPENDS "${M_DIR}/*.h")
  if(_srcs)
    add_library(${target} STATIC ${_srcs} ${_hdrs})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

# quillora_gtest(<target> DIR <dir> [DEPS <libs...>])
# One GoogleTest executable per test folder, every *_test.cpp in it; each test case is its own CTest test.
function(quillora_gtest target)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${M_DIR}/*_test.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${target} ${_srcs})
  target_link_libraries(${target} PRIVATE ${M_DEPS} quillora_test_support GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 ENVIRONMENT "QUILLORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
