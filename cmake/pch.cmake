# Precompiled headers: the headers that most files include (the standard library, fmt,
# nlohmann/json, and GoogleTest in the tests) are parsed once per build instead of once per file.
#
# A precompiled header serves only compiles with the same code model, so there are three, each
# owned by a small object library: one for static libraries (-fPIC), one for executables
# (-fPIE), one for test executables (-fPIE, with GoogleTest). dz_use_precompiled_headers(), called
# once every target exists, gives each C++ target of the tree the one of its kind. GCC checks that
# a header fits (-Winvalid-pch, added by CMake): one that does not is a warning, never a wrong
# build. Left out: the fuzz flavour (clang, a few files), shared libraries (their own visibility
# flags), targets with C sources, with the sanitizers switched off (test helpers) or with
# -pthread (the GTK and keyring targets).
option(DZ_PCH "Use precompiled headers" ON)
if(DZ_SANITIZE STREQUAL "fuzzer")
  set(DZ_PCH OFF)
endif()

set(dz_pch_common
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <sstream> <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# One owner of a precompiled header. PIE: compiled as an executable's sources are (-fPIE instead
# of an object library's -fPIC); LIBS and HEADERS: libraries whose headers it precompiles too.
function(dz_pch_owner name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PIE" "" "LIBS;HEADERS")
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_owner.cc)
  if(arg_PIE)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json ${arg_LIBS})
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
  target_precompile_headers(${name} PRIVATE ${dz_pch_common} ${arg_HEADERS})
endfunction()

if(DZ_PCH)
  dz_pch_owner(dz_pch_lib)
  dz_pch_owner(dz_pch_exe PIE)
  dz_pch_owner(dz_pch_test PIE LIBS GTest::gtest HEADERS <gtest/gtest.h>)
endif()

function(dz_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    dz_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether a target compiles with -pthread, which some pkg-config flags carry (GTK, libsecret): it
# defines _REENTRANT, and GCC then refuses a header precompiled without it. The pkg-config
# targets are visible only in their own folder; their flags are read from the cache.
function(dz_compiles_with_pthread target out)
  get_target_property(queue ${target} LINK_LIBRARIES)
  set(seen "")
  set(${out} FALSE PARENT_SCOPE)
  while(queue)
    list(POP_FRONT queue lib)
    if(lib MATCHES "^PkgConfig::(.+)$")
      if("${${CMAKE_MATCH_1}_CFLAGS_OTHER}" MATCHES "-pthread")
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
    if(NOT TARGET "${lib}" OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(libs ${lib} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND queue ${libs})
    endif()
  endwhile()
endfunction()

function(dz_use_precompiled_headers)
  if(NOT DZ_PCH)
    return()
  endif()
  dz_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    if(target MATCHES "^dz_pch_")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(NOT sources OR NOT sources MATCHES "\\.cc(;|$)" OR sources MATCHES "\\.c(;|$)"
       OR "-fno-sanitize=all" IN_LIST options)
      continue()
    endif()
    dz_compiles_with_pthread(${target} pthread)
    if(pthread)
      continue()
    endif()
    if(type STREQUAL "STATIC_LIBRARY")
      target_precompile_headers(${target} REUSE_FROM dz_pch_lib)
    elseif(type STREQUAL "EXECUTABLE")
      get_target_property(libs ${target} LINK_LIBRARIES)
      if("GTest::gtest" IN_LIST libs)
        target_precompile_headers(${target} REUSE_FROM dz_pch_test)
      else()
        target_precompile_headers(${target} REUSE_FROM dz_pch_exe)
      endif()
    endif()
  endforeach()
endfunction()
