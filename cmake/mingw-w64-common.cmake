# What the two MinGW-w64 toolchains (mingw-w64-x86_64.cmake,
# mingw-w64-i686.cmake) share; DFLIB_MINGW_PREFIX names the target.
set(CMAKE_C_COMPILER ${DFLIB_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DFLIB_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DFLIB_MINGW_PREFIX}-windres)
find_program(CMAKE_DLLTOOL ${DFLIB_MINGW_PREFIX}-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${DFLIB_MINGW_PREFIX})
# the target's own libraries and headers only; programs (cmake's helpers) from the host
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# nothing but system DLLs at run time: libgcc, libstdc++ and winpthread static
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# the tests run the programs under Wine
find_program(DFLIB_WINE NAMES wine)
if(DFLIB_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DFLIB_WINE})
endif()
