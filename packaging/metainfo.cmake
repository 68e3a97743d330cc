# Writes the AppStream metainfo from its template. A release build (a version vX.Y.Z, perhaps
# with a pre-release suffix) lists its release, dated `date` (YYYY-MM-DD) or, when that is
# empty, the day of writing (SOURCE_DATE_EPOCH is honoured); a development build lists none.
# The build includes this file; in script mode it writes one file:
#   cmake -DVERSION=v1.2.3 -DDATE=2026-12-01 -DIN=template -DOUT=file -P metainfo.cmake
function(dz_write_metainfo in out version date)
  set(DZ_METAINFO_RELEASES "")
  if(version MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)(-.+)?$")
    set(number "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    set(type stable)
    if(CMAKE_MATCH_2)
      set(type development)
    endif()
    if(date STREQUAL "")
      string(TIMESTAMP date "%Y-%m-%d" UTC)
    endif()
    if(NOT date MATCHES "^[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]$")
      message(FATAL_ERROR "release date '${date}' is not YYYY-MM-DD")
    endif()
    set(DZ_METAINFO_RELEASES
        "  <releases>\n    <release version=\"${number}\" date=\"${date}\" type=\"${type}\"/>\n  </releases>\n")
  endif()
  configure_file("${in}" "${out}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  dz_write_metainfo("${IN}" "${OUT}" "${VERSION}" "${DATE}")
endif()
