# dz_test(NAME SOURCES a.cc b.cc LIBS lib1 lib2 [LABELS l1 l2])
# One GoogleTest executable, run by CTest as one test with its own label set. The programs it
# starts keep their state (the log) in the build folder, never in the user's own.
function(dz_test name)
  if(DZ_SANITIZE STREQUAL "fuzzer")
    return()  # the fuzz flavour builds only its fuzz targets
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600
    ENVIRONMENT "DZ_BIN_DIR=${CMAKE_BINARY_DIR}/bin;DZ_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/tests;DZ_SOURCE_DIR=${CMAKE_SOURCE_DIR};XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
endfunction()
