# Installs the build into a scratch prefix and uses what was installed as a
# user would: the program with no library path set, the plug-in it finds
# there, and every public header compiled on its own from the installed
# include directory.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DBINDIR=bin -DLIBDIR=lib -DINCLUDEDIR=include
#         -DCXX=... -DVERSION=... -DPLUGIN_FILE=libgbn.so -DHOST_FILE=libgbnhost.so
#         -DSAMPLE_CSV=.../survey.csv -P install_test.cmake

cmake_minimum_required(VERSION 3.16)

foreach(var BUILD_DIR PREFIX BINDIR LIBDIR INCLUDEDIR CXX VERSION PLUGIN_FILE HOST_FILE SAMPLE_CSV)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "install test: ${var} not given")
  endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX} ${PREFIX}-files)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()

foreach(f ${BINDIR}/gbn ${LIBDIR}/${PLUGIN_FILE} ${LIBDIR}/${HOST_FILE}
          ${INCLUDEDIR}/host/records.h ${INCLUDEDIR}/host/orvane.h ${INCLUDEDIR}/host/qxbase.h
          ${INCLUDEDIR}/entry/entry_points.h ${INCLUDEDIR}/gbn/core/format.h)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

set(gbn ${PREFIX}/${BINDIR}/gbn)
set(files ${PREFIX}-files)
file(MAKE_DIRECTORY ${files})

# Runs the installed program with no library path, so that only what the
# program itself records can find its libraries; OUT gets standard output,
# and an exit status outside STATUSES fails the test.
function(run_gbn_status OUT STATUSES)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${gbn} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc IN_LIST STATUSES)
    message(FATAL_ERROR "installed gbn ${ARGN}: exit ${rc}\n${out}${err}")
  endif()
  set(${OUT} "${out}" PARENT_SCOPE)
endfunction()
function(run_gbn OUT)
  run_gbn_status(out 0 ${ARGN})
  set(${OUT} "${out}" PARENT_SCOPE)
endfunction()

function(expect TEXT WANTED WHAT)
  string(FIND "${TEXT}" "${WANTED}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${WHAT}: expected \"${WANTED}\" in:\n${TEXT}")
  endif()
endfunction()

run_gbn(out --version)
if(NOT out STREQUAL "gbn ${VERSION}\n")
  message(FATAL_ERROR "installed gbn --version printed \"${out}\", not \"gbn ${VERSION}\"")
endif()

# a file made through the installed plug-in's save, then looked at through its open
run_gbn(out convert ${SAMPLE_CSV} ${files}/survey.gbn --hits EM=2)
run_gbn(out probe ${files}/survey.gbn)
expect("${out}" "${files}/survey.gbn: GBN\n" "probe of the saved file")
# what probe's status says of a file that is not GBN is the program's own rule
run_gbn_status(out "0;1" probe ${SAMPLE_CSV})
expect("${out}" "${SAMPLE_CSV}: not GBN\n" "probe of the CSV")
run_gbn(out info ${files}/survey.gbn)
expect("${out}" "total: 6 fields, 6 lines, 2 flights, 1260 rows" "info of the saved file")

# every installed header stands on its own
file(GLOB_RECURSE headers RELATIVE ${PREFIX}/${INCLUDEDIR} ${PREFIX}/${INCLUDEDIR}/*.h)
foreach(h IN LISTS headers)
  execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only -I${PREFIX}/${INCLUDEDIR}
                          -include ${PREFIX}/${INCLUDEDIR}/${h} -x c++ /dev/null
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installed header ${h} does not compile on its own:\n${out}${err}")
  endif()
endforeach()
list(LENGTH headers n)
message(STATUS "installed tree at ${PREFIX}: gbn ${VERSION}, plug-in found, ${n} headers compile on their own")
