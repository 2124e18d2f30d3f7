# The Debian package: `cpack -G DEB` in a build directory makes one .deb with
# the library (shared and static, headers, pkg-config and CMake files), the
# programs, dfserve with its systemd unit and a default configuration in
# /etc/dfserve/. Installing it makes the system user dfserve, in the group
# dialout, that the unit runs the service as.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dflib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver library, tools and print service for fiscal printers on a serial line")
set(CPACK_PACKAGE_DESCRIPTION "dflib drives a fiscal cash-register printer over a serial line, a USB adapter, a
network serial converter or a simulated printer. The package holds the library
(with its development files), the test program dftest, the simulated printer
dfsim, the traffic-log reader dflog, the benchmark dfbench and the print
service dfserve with its systemd unit.")
set(CPACK_PACKAGE_CONTACT "dflib maintainers <maintainers@dflib.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/cmake/deb/postinst
  ${CMAKE_SOURCE_DIR}/cmake/deb/prerm
  ${CMAKE_SOURCE_DIR}/cmake/deb/postrm
  ${CMAKE_SOURCE_DIR}/cmake/deb/conffiles)
include(CPack)
