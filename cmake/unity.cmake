# Merged files: a target's files compiled a few at a time as one, so the code of the headers
# they share (Beast, Asio, GoogleTest, nlohmann/json; in the sanitizer flavours instrumented) is
# generated once per merged file instead of once per file.
#
# CMake's own unity build names each source in its merged file by absolute path, so a merged
# file compiled in another checkout is new to ccache and never comes from its cache. Ours are
# written by dz_merge_sources() and name each source relative to src/ (which every file of the
# tree finds through its include path): "toolkit/fs/grep.cc", "../tools/devserver/state.cc".
# ccache rewrites the include path to a relative one (CCACHE_BASEDIR, scripts/build.sh), so the
# same merged file compiles to the same cache entry in every checkout.
#
# -DDZ_MERGE=all merges every target (scripts/build.sh sets it for the sanitizer flavours);
# "outside" merges only what does not go into the program (the tests, their helpers, the
# development server, the web host and the benchmarks); "none", the default and the normal
# build's, merges nothing. The fuzz flavour never merges. A target whose
# files share file-level names is left as it is with the target property
# UNITY_BUILD OFF, and a file with SKIP_UNITY_BUILD_INCLUSION or SKIP_PRECOMPILE_HEADERS (the
# files kept apart for GCC 12's false -Warray-bounds), with compile flags, definitions or
# dependencies of its own, or generated in the build folder, is compiled on its own.
set(DZ_MERGE "none" CACHE STRING
    "Targets whose files are compiled merged: all, outside (the program) or none")
set(DZ_MERGE_BATCH 8 CACHE STRING "Files per merged file")

function(dz_merge_target target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(bin ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(batch "")
  set(batches 0)
  set(merged "")
  foreach(src ${sources})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(skipUnity ${path} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(skipPch ${path} TARGET_DIRECTORY ${target} SKIP_PRECOMPILE_HEADERS)
    get_source_file_property(generated ${path} TARGET_DIRECTORY ${target} GENERATED)
    set(own FALSE)
    foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES OBJECT_DEPENDS)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${prop})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${path} NORMALIZE inTree)
    if(NOT path MATCHES "\\.cc$" OR skipUnity OR skipPch OR generated OR own OR NOT inTree)
      list(APPEND kept ${src})
      continue()
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR}/src OUTPUT_VARIABLE rel)
    list(APPEND batch ${rel})
    list(LENGTH batch n)
    if(n EQUAL DZ_MERGE_BATCH)
      dz_write_merged(${bin}/merged/${target}_${batches}.cc "${batch}")
      list(APPEND merged ${bin}/merged/${target}_${batches}.cc)
      math(EXPR batches "${batches} + 1")
      set(batch "")
    endif()
  endforeach()
  list(LENGTH batch n)
  if(n EQUAL 1)
    list(POP_BACK batch rel)
    list(APPEND kept ${CMAKE_SOURCE_DIR}/src/${rel})
  elseif(n GREATER 1)
    dz_write_merged(${bin}/merged/${target}_${batches}.cc "${batch}")
    list(APPEND merged ${bin}/merged/${target}_${batches}.cc)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${merged})
  # GCC warns of a type that uses the anonymous namespace only when it is defined outside the
  # file compiled, as every source is in a merged file; the files compiled on their own (the
  # normal build) keep the warning.
  if(merged)
    set_source_files_properties(${merged} TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
endfunction()

# Writes the merged file only when its text changes, so that a new configure rebuilds nothing.
function(dz_write_merged file rels)
  set(text "// Written by cmake/unity.cmake: these files of the tree compiled as one.\n")
  foreach(rel ${rels})
    string(APPEND text "#include \"${rel}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()

# The targets that `roots` link, directly or through others, the roots included.
function(dz_link_closure out)
  set(queue ${ARGN})
  set(seen "")
  while(queue)
    list(POP_FRONT queue lib)
    if(NOT TARGET "${lib}" OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${lib} ${prop})
      if(libs)
        list(APPEND queue ${libs})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Called once every target exists.
function(dz_merge_sources)
  if(DZ_MERGE STREQUAL "none" OR DZ_SANITIZE STREQUAL "fuzzer")
    return()
  endif()
  set(program "")
  if(NOT DZ_MERGE STREQUAL "all")
    dz_link_closure(program dozerezad-odududa dozerezad_desktop)
  endif()
  dz_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    if(target IN_LIST program)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|SHARED_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^dz_pch_" OR unity STREQUAL "OFF")
      continue()
    endif()
    dz_merge_target(${target})
  endforeach()
endfunction()
