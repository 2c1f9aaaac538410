# Compares the export table of a DLL with the list of names it must export:
# each one present, spelt exactly, and nothing else.
#   cmake -DOBJDUMP=<objdump> -DDLL=<gbn.dll> -DEXPECTED=<names file> -DEXPECTED_COUNT=<n> -P check_exports.cmake
cmake_minimum_required(VERSION 3.16)
foreach(var OBJDUMP DLL EXPECTED EXPECTED_COUNT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${OBJDUMP} -p ${DLL} failed: ${err}")
endif()

# the names are the rows "\t[   n] Name" of the name pointer table
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at EQUAL -1)
  message(FATAL_ERROR "check_exports: ${DLL} has no export name table")
endif()
string(SUBSTRING "${dump}" ${at} -1 table)
string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${table}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(exported "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
  string(STRIP "${name}" name)
  list(APPEND exported "${name}")
endforeach()

file(STRINGS ${EXPECTED} expected)
list(LENGTH expected expected_count)
if(NOT expected_count EQUAL EXPECTED_COUNT)
  message(FATAL_ERROR "check_exports: ${EXPECTED} lists ${expected_count} names, not ${EXPECTED_COUNT}")
endif()
# a few names written out by hand, so a wrong byte count in the entry-point
# tables cannot pass just because the list and the DLL agree
foreach(name _GetProfileType@4 _NewGDB@24 _GetGDBWinHandle@0 _OpenGDB@12 _CloseGDB@4 _SaveAsProfile@20
             _GetGDBFileName@12 _RLineInd@16 _WLineInd@20 _RenameLine@20 _IsFreshLine@12 _RField@24
             _SetLineFilter2@20 _SetGroupFilter@8)
  if(NOT name IN_LIST expected)
    message(FATAL_ERROR "check_exports: ${EXPECTED} lacks ${name}")
  endif()
endforeach()
list(LENGTH exported exported_count)

set(missing "")
foreach(name IN LISTS expected)
  if(NOT name IN_LIST exported)
    list(APPEND missing ${name})
  endif()
endforeach()
set(extra "")
foreach(name IN LISTS exported)
  if(NOT name IN_LIST expected)
    list(APPEND extra ${name})
  endif()
endforeach()
set(twice ${exported})
list(REMOVE_DUPLICATES twice)
list(LENGTH twice distinct_count)

if(missing OR extra OR NOT distinct_count EQUAL exported_count)
  string(REPLACE ";" " " missing "${missing}")
  string(REPLACE ";" " " extra "${extra}")
  message(FATAL_ERROR "check_exports: ${DLL} exports ${exported_count} names, expected ${expected_count}\n"
                      "  missing: ${missing}\n  not expected: ${extra}")
endif()
message(STATUS "check_exports: ${DLL} exports exactly the ${expected_count} decorated entry points")
