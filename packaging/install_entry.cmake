# Runs at install time: writes the menu entry with the installed executable's path and
# installs it (through file(INSTALL), so DESTDIR applies and the install manifest lists it).

# The desktop entry's Exec rules: a path holding a reserved character is double-quoted, and
# inside the quotes ", `, $ and \ take a backslash, which the entry's string level doubles.
# A literal % is written %%.
function(dz_exec_quote path out)
  string(REPLACE "%" "%%" path "${path}")
  if(NOT path MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
    set(${out} "${path}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\\" "\\\\\\\\" path "${path}")
  foreach(c "\"" "`" "$")
    string(REPLACE "${c}" "\\\\${c}" path "${path}")
  endforeach()
  set(${out} "\"${path}\"" PARENT_SCOPE)
endfunction()

if(IS_ABSOLUTE "${DZ_INSTALL_BINDIR}")
  set(exe "${DZ_INSTALL_BINDIR}/dozerezad-odududa")
else()
  set(exe "${CMAKE_INSTALL_PREFIX}/${DZ_INSTALL_BINDIR}/dozerezad-odududa")
endif()
dz_exec_quote("${exe}" DZ_EXEC)
configure_file("${DZ_ENTRY_TEMPLATE}" "${DZ_ENTRY_STAGE}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${DZ_INSTALL_DATADIR}/applications"
     TYPE FILE FILES "${DZ_ENTRY_STAGE}")
