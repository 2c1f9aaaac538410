# `cmake --install build --prefix P`: the program `gbn` in P/bin, the
# plug-in and the stand-in host in P/lib (DLLs in P/bin on Windows, where
# programs find them beside themselves), the static libraries of the format
# core and the client library in P/lib, and the public headers under
# P/include with the paths they have in the sources, so that an installed
# header includes the others as "host/records.h" does here.
# Each part is installed only where it is built, so these rules hold
# whatever has landed.
include(GNUInstallDirs)

# The path from the program's directory to the libraries', taken the same
# way for any prefix given at install time.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH GBN_BIN_TO_LIB "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  file(RELATIVE_PATH GBN_BIN_TO_LIB "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
endif()

if(TARGET gbn_cli)
  if(NOT WIN32)
    # the stand-in host it links, wherever the prefix is moved
    set_target_properties(gbn_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${GBN_BIN_TO_LIB}")
  endif()
  install(TARGETS gbn_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(TARGET gbnhost)
  install(TARGETS gbnhost
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

if(TARGET gbn)
  if(NOT WIN32)
    # a host that loads the plug-in by its path finds the stand-in host beside it
    set_target_properties(gbn PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS gbn
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(NOT WIN32)
    # `gbn` looks for its plug-in beside itself; the link keeps one copy of
    # the plug-in, in the library directory
    install(CODE "
      set(gbn_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      file(MAKE_DIRECTORY \"\${gbn_bin}\")
      file(CREATE_LINK \"${GBN_BIN_TO_LIB}/$<TARGET_FILE_NAME:gbn>\" \"\${gbn_bin}/$<TARGET_FILE_NAME:gbn>\" SYMBOLIC)
      message(STATUS \"Installing: \${gbn_bin}/$<TARGET_FILE_NAME:gbn> -> ${GBN_BIN_TO_LIB}/$<TARGET_FILE_NAME:gbn>\")
    ")
  endif()
endif()

foreach(lib gbnformat gbnclient)
  if(TARGET ${lib})
    install(TARGETS ${lib} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()

# Public headers. The host contract and the format core are public whole;
# of the entry points, the client library and the stand-in host, the headers
# a program is meant to include, and every project header those include
# (found by following their #include lines), so that each installed header
# compiles from the installed tree alone. A folder's other headers stay its own.
file(GLOB GBN_PUBLIC_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/host/*.h ${PROJECT_SOURCE_DIR}/gbn/core/*.h)
foreach(h entry/entry_points.h client/gbn_client.h standin_host/standin.h standin_host/column_store.h)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${h})
    list(APPEND GBN_PUBLIC_HEADERS ${h})
  endif()
endforeach()
set(GBN_HEADERS_TO_SCAN ${GBN_PUBLIC_HEADERS})
while(GBN_HEADERS_TO_SCAN)
  list(POP_FRONT GBN_HEADERS_TO_SCAN h)
  # a changed #include line changes what is installed
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${h})
  file(STRINGS ${PROJECT_SOURCE_DIR}/${h} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    if(EXISTS ${PROJECT_SOURCE_DIR}/${inc} AND NOT inc IN_LIST GBN_PUBLIC_HEADERS)
      list(APPEND GBN_PUBLIC_HEADERS ${inc})
      list(APPEND GBN_HEADERS_TO_SCAN ${inc})
    endif()
  endforeach()
endwhile()
foreach(h IN LISTS GBN_PUBLIC_HEADERS)
  get_filename_component(dir ${h} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()

# Installs into a scratch prefix and runs the installed program, as a user
# would after `cmake --install`. Not on the cross build: wine runs no
# installed tree.
if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING AND TARGET gbn_cli)
  add_test(NAME install_tree
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DPREFIX=${PROJECT_BINARY_DIR}/install-test
                   -DBINDIR=${CMAKE_INSTALL_BINDIR}
                   -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                   -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
                   -DCXX=${CMAKE_CXX_COMPILER}
                   -DVERSION=${PROJECT_VERSION}
                   -DPLUGIN_FILE=$<TARGET_FILE_NAME:gbn>
                   -DHOST_FILE=$<TARGET_FILE_NAME:gbnhost>
                   -DSAMPLE_CSV=${PROJECT_SOURCE_DIR}/examples/survey.csv
                   -P ${PROJECT_SOURCE_DIR}/tests/install/install_test.cmake)
endif()
