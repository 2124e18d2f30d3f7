# Cross-building for Windows (i686) with MinGW-w64 (Debian's
# g++-mingw-w64-i686-posix: the posix thread model, which std::thread
# needs):
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=Release
# The C runtime, libstdc++ and winpthread are linked in statically, so that
# dflib.dll and the programs need nothing beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DFLIB_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
