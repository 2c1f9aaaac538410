# Fails when a folder includes one it may not: the layout table of the
# README, as the one place that says it in code.
#   cmake -DROOT=<source tree> -P check_layering.cmake
# A quoted or angled include is checked when it names a file of the tree
# (looked for beside the includer, at the root, and in tests/ as the tests'
# and the fuzzer's include paths have it); gbn/core/ may otherwise include
# the C++ standard library alone; web/ holds no C or C++ at all.
cmake_minimum_required(VERSION 3.16)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check_layering.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# The folders, most specific first: a file belongs to the first that holds it.
set(FOLDERS gbn/core gbn host entry standin_host client exchange/tests exchange
            cli examples python bench windows gdal/tests gdal web tests fuzz)

# What each folder may include besides itself. An entry ending in / is a
# folder with its subfolders, any other a single file.
set(front_end client/ gbn/core/ exchange/ host/records.h)
set(may_host "")
set(may_gbn/core "")
set(may_gbn gbn/core/ host/)
set(may_entry gbn/ host/)
set(may_standin_host host/)
set(may_client entry/ host/ standin_host/standin.h standin_host/column_store.h gbn/core/)
# below the front ends: its readers fill the client's typed columns or
# feed the core writer
set(may_exchange gbn/core/ client/ host/records.h)
set(may_cli ${front_end})
set(may_examples ${front_end})
set(may_python ${front_end})
set(may_bench ${front_end})
set(may_windows ${front_end})
set(may_gdal ${front_end})
set(may_web "")
set(may_tests host/ gbn/ entry/ standin_host/ client/ exchange/ cli/ examples/
              python/ bench/ windows/ gdal/ fuzz/)
# a folder's own tests are tests
set(may_exchange/tests ${may_tests})
set(may_gdal/tests ${may_tests})
set(may_fuzz host/ gbn/ entry/ standin_host/ client/ exchange/ tests/)

# The files the table names for more than their folder.
set(file_exceptions gbn/host_extras.cpp python/src/writer.cpp windows/wine_host.cpp)
# the one file of the plug-in that asks the host for more than the contract
set(may_file_gbn/host_extras.cpp standin_host/column_store.h standin_host/standin.h)
set(may_file_python/src/writer.cpp standin_host/standin.h)
set(may_file_windows/wine_host.cpp host/ standin_host/standin.h)

set(cxx_standard_headers
  algorithm any array atomic bitset cassert cctype cerrno cfenv cfloat
  charconv chrono cinttypes climits clocale cmath codecvt complex
  condition_variable csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib
  cstring ctime cuchar cwchar cwctype deque exception execution filesystem
  forward_list fstream functional future initializer_list iomanip ios iosfwd
  iostream istream iterator limits list locale map memory memory_resource
  mutex new numeric optional ostream queue random ratio regex
  scoped_allocator set shared_mutex sstream stack stdexcept streambuf string
  string_view system_error thread tuple type_traits typeindex typeinfo
  unordered_map unordered_set utility valarray variant vector)
# off_t for fseeko, which <cstdio> declares with 64-bit file offsets
set(core_system_headers sys/types.h)

function(folder_of path out)
  foreach(f IN LISTS FOLDERS)
    string(LENGTH "${f}/" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    if(head STREQUAL "${f}/")
      set(${out} "${f}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# true when target (a path in the tree) is covered by an entry of the list
function(allowed target entries out)
  foreach(e IN LISTS entries)
    if(e MATCHES "/$")
      string(LENGTH "${e}" n)
      string(SUBSTRING "${target}" 0 ${n} head)
      if(head STREQUAL e)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    elseif(target STREQUAL e)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

set(faults "")
set(checked 0)
foreach(folder IN LISTS FOLDERS)
  if(NOT IS_DIRECTORY "${ROOT}/${folder}")
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE "${ROOT}"
       "${ROOT}/${folder}/*.c" "${ROOT}/${folder}/*.cc" "${ROOT}/${folder}/*.cpp"
       "${ROOT}/${folder}/*.cxx" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.hh"
       "${ROOT}/${folder}/*.hpp" "${ROOT}/${folder}/*.hxx" "${ROOT}/${folder}/*.inl")
  foreach(src IN LISTS sources)
    folder_of("${src}" own)
    if(NOT own STREQUAL folder)
      continue()  # a subfolder listed on its own, checked there
    endif()
    if(src MATCHES "/node_modules/")
      continue()  # the npm packages a page is built from are not ours
    endif()
    if(folder STREQUAL "web")
      list(APPEND faults "${src}: web/ holds the viewer's page, no C or C++")
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    set(may "${folder}/" ${may_${folder}})
    if(src IN_LIST file_exceptions)
      list(APPEND may ${may_file_${src}})
    endif()
    get_filename_component(dir "${src}" DIRECTORY)
    file(STRINGS "${ROOT}/${src}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "include[ \t]*([<\"])([^>\"]+)[>\"]")
        continue()
      endif()
      set(bracket "${CMAKE_MATCH_1}")
      set(name "${CMAKE_MATCH_2}")
      set(target "")
      foreach(base "${dir}" "" "tests")
        if(base STREQUAL "")
          set(candidate "${name}")
        else()
          set(candidate "${base}/${name}")
        endif()
        if(EXISTS "${ROOT}/${candidate}" AND NOT IS_DIRECTORY "${ROOT}/${candidate}")
          get_filename_component(full "${ROOT}/${candidate}" ABSOLUTE)
          file(RELATIVE_PATH target "${ROOT}" "${full}")
          break()
        endif()
      endforeach()
      if(target STREQUAL "")
        if(folder STREQUAL "gbn/core" AND bracket STREQUAL "<"
           AND NOT name IN_LIST cxx_standard_headers AND NOT name IN_LIST core_system_headers
           AND NOT name IN_LIST core_system_headers_${src})
          list(APPEND faults "${src}: includes <${name}>, and gbn/core/ may use the C++ standard library only")
        endif()
        continue()  # outside the tree: the system's or generated
      endif()
      allowed("${target}" "${may}" ok)
      if(NOT ok)
        folder_of("${target}" theirs)
        list(APPEND faults "${src}: includes ${target}, and ${folder}/ may not include ${theirs}/")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no sources found under ${ROOT}")
endif()
if(faults)
  list(LENGTH faults n)
  string(REPLACE ";" "\n  " text "${faults}")
  message(FATAL_ERROR "${n} include(s) against the layout:\n  ${text}")
endif()
message(STATUS "layering: ${checked} files, every include within the layout")
