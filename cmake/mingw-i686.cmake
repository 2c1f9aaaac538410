# Cross build of the 32-bit Windows DLLs with Debian's mingw-w64 toolchain.
# The posix-threads compilers, because googletest and the stand-in host
# need std::mutex, which the win32-threads runtime of this gcc lacks.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(GBN_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${GBN_MINGW_PREFIX}-gcc-posix ${GBN_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${GBN_MINGW_PREFIX}-g++-posix ${GBN_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${GBN_MINGW_PREFIX}-windres)
find_program(GBN_MINGW_OBJDUMP NAMES ${GBN_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${GBN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Doubles are computed as doubles, as on every other build: the x87 default
# keeps 80 bits in registers, so 1.0 / 0.1 truncates to 9 instead of 10.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# The runtime goes into every module, so the DLLs load on a machine that has
# no mingw runtime DLLs beside them.
# Programs are large-address-aware: a 32-bit process on a 64-bit Windows then
# has 4 GiB to hold a file's values in, not 2.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--large-address-aware")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run under wine; the build replaces this with a wrapper
# that keeps wine's prefix inside the build directory.
find_program(GBN_WINE NAMES wine)
if(GBN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GBN_WINE})
endif()
