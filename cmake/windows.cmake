# The Windows build (MinGW-w64, cmake/mingw-w64-*.cmake): which sources are
# the system's own, the DLL's export files, and what is left out.
#
# Left out on Windows: the service (dfserve: systemd, Unix sockets) and the
# benchmark (its rows drive ptys, namespaces and the service); the line to a
# termios device and the simulator's pty and replay (no pseudo-terminals:
# dfsim serves its printer with --tcp, the sim: line has none).

# Files for Linux only, each with a counterpart *_win.cpp or none
set(DFLIB_LINUX_ONLY_SOURCES
  serial/line_tty.cpp        # -> serial/line_win.cpp (COMn)
  serial/identity.cpp        # -> serial/identity_win.cpp (a tty's owner has no counterpart)
  serial/line_net.cpp        # -> serial/line_net_win.cpp (Winsock)
  sim/rawpty.cpp             # no pty on Windows
  sim/replay.cpp             # it plays a log on a pty
  testprog/console.cpp)      # -> testprog/console_win.cpp

# Drops the Linux-only files from the list VAR.
function(dflib_windows_sources var)
  set(out "")
  foreach(f IN LISTS ${var})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    if(NOT rel IN_LIST DFLIB_LINUX_ONLY_SOURCES)
      list(APPEND out ${f})
    endif()
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

set(DFLIB_SERVICE OFF CACHE BOOL "" FORCE)
set(DFLIB_BENCH OFF CACHE BOOL "" FORCE)
# _POSIX_THREAD_SAFE_FUNCTIONS: gmtime_r and localtime_r from MinGW's time.h
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 _POSIX_THREAD_SAFE_FUNCTIONS)

# dflib.dll (not libdflib.dll), its import library libdflib.dll.a for MinGW
# and dflib.lib for MSVC and other linkers, made by dlltool from dflib.def:
# the names the public headers mark DF_API (EXPORTS, a ;-list).
function(dflib_windows_library exports)
  set_target_properties(dflib_shared PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
  set_target_properties(dflib_shared PROPERTIES SOVERSION "" VERSION "")
  # the static library's users declare nothing imported
  target_compile_definitions(dflib_static INTERFACE DFLIB_STATIC)
  set(def "LIBRARY dflib.dll\nEXPORTS\n")
  foreach(name IN LISTS exports)
    string(STRIP "${name}" name)
    if(name)
      string(APPEND def "  ${name}\n")
    endif()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/dflib.def "${def}")
  if(NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "dlltool not found (binutils-mingw-w64)")
  endif()
  set(machine i386:x86-64)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(machine i386)
  endif()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/dflib.lib
    COMMAND ${CMAKE_DLLTOOL} -m ${machine} -d ${CMAKE_BINARY_DIR}/dflib.def -D dflib.dll -l ${CMAKE_BINARY_DIR}/dflib.lib
    DEPENDS ${CMAKE_BINARY_DIR}/dflib.def VERBATIM)
  add_custom_target(dflib_lib ALL DEPENDS ${CMAKE_BINARY_DIR}/dflib.lib)
  install(FILES ${CMAKE_BINARY_DIR}/dflib.lib ${CMAKE_BINARY_DIR}/dflib.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# the simulator's sockets are Winsock's, through the lines' helpers
function(dflib_windows_simulator)
  target_include_directories(dfsim_objects PRIVATE ${CMAKE_SOURCE_DIR}/serial)
  target_include_directories(dfsim_core PRIVATE ${CMAKE_SOURCE_DIR}/serial)
  target_link_libraries(dfsim_pic PUBLIC ws2_32)
endfunction()
