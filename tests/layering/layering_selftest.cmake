# The layering check on tiny trees of its own: a sound one passes, and each
# planted include against the layout fails naming its file.
#   cmake -DCHECK=<check_layering.cmake> -DWORK=<scratch dir> -P layering_selftest.cmake
cmake_minimum_required(VERSION 3.16)

function(write path text)
  file(WRITE "${tree}/${path}" "${text}\n")
endfunction()

# a tree every folder of which includes only what it may
function(sound_tree)
  file(REMOVE_RECURSE "${tree}")
  write(host/qxbase.h "#pragma once")
  write(host/records.h "#pragma once\n#include \"host/qxbase.h\"")
  write(gbn/core/file.h "#pragma once\n#include <vector>\n#include <cstdint>")
  write(gbn/core/file.cpp "#include \"gbn/core/file.h\"\n#include \"file.h\"\n#include <sys/types.h>")
  write(gbn/gbn_file.h "#pragma once\n#include \"gbn/core/file.h\"\n#include \"host/qxbase.h\"")
  write(gbn/host_extras.cpp "#include \"standin_host/column_store.h\"\n#include \"standin_host/standin.h\"")
  write(gbn/core/threads.cpp "#include <thread>\n#include <fstream>")
  write(standin_host/column_store.h "#pragma once\n#include \"host/qxbase.h\"")
  write(standin_host/standin.h "#pragma once")
  write(standin_host/data_file.h "#pragma once")
  write(entry/entry_points.h "#pragma once\n#include \"gbn/gbn_file.h\"\n#include \"gbn/core/file.h\"")
  write(client/plugin.h "#pragma once\n#include \"entry/entry_points.h\"\n#include \"standin_host/standin.h\"\n#include \"host/records.h\"")
  write(exchange/aseg.cpp "#include \"client/plugin.h\"\n#include \"gbn/core/file.h\"")
  write(cli/main.cpp "#include \"client/plugin.h\"\n#include \"exchange/aseg.h\"\n#include <unistd.h>\n// #include \"gbn/gbn_file.h\"")
  write(exchange/aseg.h "#pragma once")
  write(gdal/driver.cpp "#include \"gbn/core/file.h\"\n#include \"gdal_priv.h\"")
  write(web/index.js "import x from 'y';")
  write(web/node_modules/some-package/native.h "#include \"gbn/gbn_file.h\"")
  write(tests/support/builder.h "#pragma once")
  write(tests/a_test.cpp "#include \"support/builder.h\"\n#include \"gbn/gbn_file.h\"\n#include \"cli/main.cpp\"")
  write(fuzz/target.cpp "#include \"support/builder.h\"\n#include \"entry/entry_points.h\"")
endfunction()

function(run_check expect_ok label)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${tree} -P "${CHECK}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${label}: the check failed a sound tree:\n${out}${err}")
  endif()
  if(NOT expect_ok)
    if(rc EQUAL 0)
      message(FATAL_ERROR "${label}: the check passed a planted bad include:\n${out}${err}")
    endif()
    if(NOT err MATCHES "${ARGV2}")
      message(FATAL_ERROR "${label}: the failure does not name '${ARGV2}':\n${err}")
    endif()
  endif()
endfunction()

set(tree "${WORK}/tree")
sound_tree()
run_check(TRUE "sound tree")

# path, text, what the failure must name
set(cases
  "gbn/core/bad.cpp|#include \"host/qxbase.h\"|gbn/core/bad.cpp: includes host/qxbase.h"
  "gbn/core/bad.cpp|#include \"gbn/gbn_file.h\"|gbn/core/bad.cpp: includes gbn/gbn_file.h"
  "gbn/core/bad.cpp|#include <sys/mman.h>|gbn/core/bad.cpp: includes <sys/mman.h>"
  "gbn/core/bad.cpp|#include <sched.h>|gbn/core/bad.cpp: includes <sched.h>"
  "gbn/core/bad.cpp|#include \"../gbn_file.h\"|gbn/core/bad.cpp: includes gbn/gbn_file.h"
  "gbn/other.cpp|#include \"standin_host/column_store.h\"|gbn/other.cpp: includes standin_host/column_store.h"
  "host/bad.h|#include \"gbn/core/file.h\"|host/bad.h: includes gbn/core/file.h"
  "standin_host/bad.cpp|#include \"gbn/gbn_file.h\"|standin_host/bad.cpp"
  "entry/bad.cpp|#include \"client/plugin.h\"|entry/bad.cpp"
  "client/bad.cpp|#include \"gbn/gbn_file.h\"|client/bad.cpp"
  "client/bad.cpp|#include \"standin_host/data_file.h\"|client/bad.cpp"
  "exchange/bad.cpp|#include \"cli/main.cpp\"|exchange/bad.cpp"
  "cli/bad.cpp|#include \"gbn/gbn_file.h\"|cli/bad.cpp"
  "gdal/bad.cpp|#include \"standin_host/standin.h\"|gdal/bad.cpp"
  "fuzz/bad.cpp|#include \"cli/main.cpp\"|fuzz/bad.cpp"
  "web/view.cpp|int x = 0|web/view.cpp: web/ holds")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 path)
  list(GET parts 1 text)
  list(GET parts 2 named)
  sound_tree()
  write("${path}" "${text}")
  run_check(FALSE "${path}" "${named}")
endforeach()
file(REMOVE_RECURSE "${tree}")
list(LENGTH cases n)
message(STATUS "layering check: the sound tree passes, each of ${n} planted faults fails")
