# Unity builds: CMake merges a target's files into a few larger ones, so the code of the headers
# they share (Beast, Asio, GoogleTest, nlohmann/json) is instantiated and compiled once per merged
# file instead of once per file.
#
# The sanitizer flavours merge every target (scripts/build.sh sets CMAKE_UNITY_BUILD). The normal
# build merges only what does not go into the program (the tests, their helpers, the development
# server, the web host and the benchmarks), so the program itself is compiled file by file as
# it always was. A target whose files share file-level names is marked with dz_file_by_file().

# Keeps the targets compiled file by file in every flavour.
function(dz_file_by_file)
  foreach(target ${ARGN})
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF DZ_FILE_BY_FILE ON)
  endforeach()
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

# Called once every target exists: merges the files of each target outside the program.
function(dz_use_unity_builds)
  # Every target is merged already in the sanitizer flavours; the fuzz targets stay as they are.
  if(CMAKE_UNITY_BUILD OR DZ_SANITIZE STREQUAL "fuzzer")
    return()
  endif()
  dz_link_closure(program dozerezad-odududa dozerezad_desktop)
  dz_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(fileByFile ${target} DZ_FILE_BY_FILE)
    if(target IN_LIST program OR fileByFile OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  endforeach()
endfunction()
