# The library's tests for Windows (included by the top CMakeLists.txt in a
# MinGW cross build): the areas that need no pseudo-terminal, each one
# program that runs all its tests in one process under Wine (a process
# start under Wine is slow; gtest's own output tells the cases). The
# simulated printer of SimTest listens on the loopback and the library
# reaches it as tcp: (support_win.cpp); the sim: line (real and virtual
# clock) and the handles are the library's own.
# area: its sources (those with a pty, a fork or a child program left out)
set(DFLIB_WIN_TEST_AREAS commands link simline handle faults)
set(DFLIB_WIN_TEST_commands "*.cpp")
set(DFLIB_WIN_TEST_link errtext_test.cpp test_parse_state.cpp test_refusals.cpp)
set(DFLIB_WIN_TEST_simline virtual_clock_test.cpp)
set(DFLIB_WIN_TEST_handle cancel_test.cpp threads_test.cpp handles.cpp)
set(DFLIB_WIN_TEST_faults line_faults_test.cpp support_faults.cpp)  # the fault table, on the virtual clock
add_library(dftest_support_win STATIC ${CMAKE_SOURCE_DIR}/tests/windows/support_win.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/simtest.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/main.cpp)
target_include_directories(dftest_support_win PUBLIC ${CMAKE_SOURCE_DIR}/tests/support
  ${CMAKE_SOURCE_DIR}/serial ${CMAKE_SOURCE_DIR}/printer)
target_link_libraries(dftest_support_win PUBLIC dfsim_core dflib_static GTest::gtest GTest::gmock Threads::Threads)
foreach(area ${DFLIB_WIN_TEST_AREAS})
  set(area_sources "")
  foreach(pattern ${DFLIB_WIN_TEST_${area}})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/${pattern})
    list(APPEND area_sources ${found})
  endforeach()
  add_executable(test_${area} ${area_sources})
  target_link_libraries(test_${area} PRIVATE dftest_support_win dflib_static)
  target_compile_definitions(test_${area} PRIVATE DFSIM_BIN="$<TARGET_FILE:dfsim>")
  # run with CMAKE_CROSSCOMPILING_EMULATOR (wine), its cases filtered by
  # tests/windows/<area>.filter when there is one
  set(filter "")
  if(EXISTS ${CMAKE_SOURCE_DIR}/tests/windows/${area}.filter)
    file(STRINGS ${CMAKE_SOURCE_DIR}/tests/windows/${area}.filter lines REGEX "^[^#]")
    list(JOIN lines ":" filter)
    set(filter "--gtest_filter=-${filter}")
  endif()
  add_test(NAME windows_${area} COMMAND test_${area} ${filter})
  set_tests_properties(windows_${area} PROPERTIES TIMEOUT 600)
endforeach()
# the COM line's identity check, run by tests/windows/com_port.sh (it sets the
# library's identity source, so it links the static library)
add_executable(windows_identity ${CMAKE_SOURCE_DIR}/tests/windows/identity.cpp)
target_link_libraries(windows_identity PRIVATE dflib_static)
target_include_directories(windows_identity PRIVATE ${CMAKE_SOURCE_DIR}/serial ${CMAKE_SOURCE_DIR}/printer)
