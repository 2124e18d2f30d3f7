# The Windows package: `cpack -G ZIP` in a cross build directory makes
# dflib-VERSION-win64.zip (or -win32.zip): bin/ (dflib.dll, dftest.exe,
# dfsim.exe, dflog.exe), include/dflib/, lib/ (libdflib.dll.a for MinGW,
# dflib.lib and dflib.def for MSVC and other linkers, libdflib.a).
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME dflib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver library and tools for fiscal printers on a serial line")
set(CPACK_PACKAGE_VENDOR "dflib")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME win32)
endif()
set(CPACK_PACKAGE_FILE_NAME dflib-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
