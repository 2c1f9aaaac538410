# The cross build of the Windows DLLs and programs, run under wine. Included
# by the top-level list when cross-compiling, before any target exists.

# DLLs are found beside the program that loads them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# Every program built here runs through this wrapper, ctest's runs included.
set(GBN_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
find_program(GBN_WINE NAMES wine)
if(GBN_WINE)
  configure_file(${PROJECT_SOURCE_DIR}/windows/wine-run.sh.in ${PROJECT_BINARY_DIR}/wine-run.sh @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run.sh)
else()
  message(WARNING "wine not found: the Windows programs build but cannot run")
endif()

# No Windows googletest is packaged, so build Debian's sources with the
# cross compiler.
if(BUILD_TESTING)
  set(GBN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "googletest sources for the cross build")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GBN_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Writes the module-definition file that gives the DLL its export table, and
# the plain list of the decorated names for the export check.
#
# A stdcall function's symbol is Name@N; in a .def file ld adds the leading
# underscore of i386 symbols itself, so "_Name@N = Name@N" exports the
# decorated name the host asks for, bound to the function. The sources do not
# mark the entry points dllexport on Windows: that would add a second,
# underscore-less name for each.
function(gbn_write_def_file ROWS DEF LIST)
  set(def "LIBRARY gbn.dll\nEXPORTS\n")
  set(names "")
  foreach(row IN LISTS ROWS)
    string(REPLACE ":" "@" symbol "${row}")
    string(APPEND def "  _${symbol} = ${symbol}\n")
    string(APPEND names "_${symbol}\n")
  endforeach()
  # rewritten only when changed, so a reconfigure does not relink the DLL
  file(WRITE ${DEF}.tmp "${def}")
  file(WRITE ${LIST}.tmp "${names}")
  configure_file(${DEF}.tmp ${DEF} COPYONLY)
  configure_file(${LIST}.tmp ${LIST} COPYONLY)
endfunction()
