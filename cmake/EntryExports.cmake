# The export lists are generated from the entry-point tables in the sources:
# the compiler's preprocessor expands them, so no list is written twice.

# Sets OUT to a list of "Name:bytes" rows, one per plain entry point.
function(gbn_entry_exports OUT)
  set(src ${PROJECT_SOURCE_DIR}/entry/export_rows.inc)
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -E -P -x c++ -I${PROJECT_SOURCE_DIR} ${src}
    OUTPUT_VARIABLE expanded
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot expand the entry-point table")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src}
               ${PROJECT_SOURCE_DIR}/entry/entry_table.h)
  string(REGEX MATCHALL "@ENTRY@ [A-Za-z0-9_]+ [0-9]+" rows "${expanded}")
  set(result "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "@ENTRY@ ([A-Za-z0-9_]+) ([0-9]+)" "\\1:\\2" row "${row}")
    list(APPEND result ${row})
  endforeach()
  set(${OUT} ${result} PARENT_SCOPE)
endfunction()

# Writes the linker version script and a plain list of the names.
function(gbn_write_export_files ROWS SCRIPT LIST)
  set(script "{\n  global:\n")
  set(names "")
  foreach(row IN LISTS ROWS)
    string(REGEX REPLACE ":.*" "" name "${row}")
    string(APPEND script "    ${name};\n")
    string(APPEND names "${name}\n")
  endforeach()
  string(APPEND script "  local: *;\n};\n")
  file(WRITE ${SCRIPT} "${script}")
  file(WRITE ${LIST} "${names}")
endfunction()
