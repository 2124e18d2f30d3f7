# The Debian packages: `cpack -G DEB` in a build directory makes one .deb per
# install component, split as Debian splits a library (docs/packages.md):
#
#   lib      libdflib1      the shared library, libdflib.so.1
#   dev      libdflib-dev   headers, libdflib.a, the libdflib.so link,
#                           dflib.pc and the CMake package
#   tools    dflib-tools    dftest, dfsim, dflog
#   dfserve  dfserve        the print service, its systemd unit, its
#                           configuration (a conffile) and its system user
#   transitional  dflib     empty, depends on the four: it takes the place
#                           (and the maintainer scripts) of the one package
#                           dflib 1.0.0 of before the split
#
# dfbench is in no package. The packages are made from a Release build
# (.ci/package.sh builds one with Debian's build flags) and stripped. Each
# package holds its copyright (DEP-5), its changelog.Debian.gz and its
# documents in /usr/share/doc/PACKAGE; these are only installed into a
# package (EXCLUDE_FROM_ALL), not by a plain `cmake --install`. The manual
# pages are installed by both.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME dflib)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# the four come from one source, whose changelog they carry
set(CPACK_DEBIAN_PACKAGE_SOURCE dflib)
set(DFLIB_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_PACKAGE_CONTACT "dflib maintainers <maintainers@dflib.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Depends from dpkg-shlibdeps, for every package's programs and libraries
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(DFLIB_DEB_LIB libdflib${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${DFLIB_DEB_LIB})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdflib-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dflib-tools)
set(CPACK_DEBIAN_DFSERVE_PACKAGE_NAME dfserve)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_NAME dflib)
set(CPACK_COMPONENTS_ALL lib dev tools)
if(TARGET dfserve)
  list(APPEND CPACK_COMPONENTS_ALL dfserve transitional)
endif()

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DFSERVE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_SECTION oldlibs)

# each package's description: the first line is its synopsis, the rest the
# extended description
set(DFLIB_DEB_ABOUT "dflib drives a fiscal cash-register printer over a serial line, a USB
adapter, a network serial converter (TCP or RFC 2217) or a simulated
printer, through a C API.")
set(CPACK_DEBIAN_LIB_DESCRIPTION "driver library for fiscal printers on a serial line
${DFLIB_DEB_ABOUT}
.
This package holds the shared library.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "driver library for fiscal printers on a serial line (development files)
${DFLIB_DEB_ABOUT}
.
This package holds the headers, the static library, the pkg-config file
and the CMake package (find_package(dflib)), the API's documentation and
example programs in C and C++.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "test program, simulated printer and log reader for dflib
${DFLIB_DEB_ABOUT}
.
This package holds dftest, the console test program of the library (its
menus are in Polish), dfsim, a simulated printer on a pseudo-terminal or a
TCP port, and dflog, which prints a traffic log of the library readably.")
set(CPACK_DEBIAN_DFSERVE_DESCRIPTION "print service for fiscal printers (HTTP JSON API, MQTT)
dfserve puts the printers of dflib behind a JSON API over HTTP and takes
jobs from an MQTT broker. Each receipt is a job in an SQLite journal and
is printed exactly once, whatever happens to the service, the line or the
client in between.
.
This package holds the service, its systemd unit, its configuration in
/etc/dfserve and the system user dfserve (in the group dialout) that the
unit runs it as.")
set(CPACK_DEBIAN_TRANSITIONAL_DESCRIPTION "transitional package for the split dflib packages
The one package dflib of before is split into libdflib1, libdflib-dev,
dflib-tools and dfserve. This package depends on all four, so that an
upgrade installs them, and can be removed afterwards: it holds no files
but its documents and has no maintainer scripts.")

# libdflib1: a shlibs file (libdflib 1 libdflib1 (>= VERSION); CPack makes
# one for each package with a shared library in it, here only libdflib1), the
# ldconfig trigger
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# and a symbols file (cmake/deb/lib/symbols): every name the library
# exports with the version that brought it in. A name added to the API is
# added there with the new version; .ci/package.sh fails while the file and
# the library's exports differ.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/deb/lib/triggers
  ${CMAKE_SOURCE_DIR}/cmake/deb/lib/symbols)
# the -dev package goes with the shared library of its own version
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${DFLIB_DEB_LIB} (= ${DFLIB_DEB_VERSION})")
# dfserve's postinst makes its user with useradd and usermod (passwd); its
# maintainer scripts and unit are those of the single dflib package before
# the split
set(CPACK_DEBIAN_DFSERVE_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_DFSERVE_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/cmake/deb/postinst
  ${CMAKE_SOURCE_DIR}/cmake/deb/prerm
  ${CMAKE_SOURCE_DIR}/cmake/deb/postrm
  ${CMAKE_SOURCE_DIR}/cmake/deb/conffiles)
# The files of the one package dflib 1.0.0 moved into these four. Its
# upgrade to the transitional dflib replaces its maintainer scripts: only
# removed, not upgraded, it would stay with its configuration, and its postrm
# would take dfserve's journal and user when purged.
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_DEPENDS "${DFLIB_DEB_LIB} (= ${DFLIB_DEB_VERSION}), libdflib-dev (= ${DFLIB_DEB_VERSION}), dflib-tools (= ${DFLIB_DEB_VERSION}), dfserve (= ${DFLIB_DEB_VERSION})")
foreach(c LIB DEV TOOLS DFSERVE)
  set(CPACK_DEBIAN_${c}_PACKAGE_BREAKS "dflib (<< ${DFLIB_DEB_VERSION})")
  set(CPACK_DEBIAN_${c}_PACKAGE_REPLACES "dflib (<< ${DFLIB_DEB_VERSION})")
endforeach()

# ---- what every package holds in /usr/share/doc and /usr/share/man ----
# Compressed as Debian's tools compress them (gzip -9n: no name, no time, so
# the same bytes every time), here when configuring.
find_program(DFLIB_GZIP gzip)
set(DFLIB_DEB_OUT ${CMAKE_BINARY_DIR}/deb)
function(dflib_deb_gzip src out)
  get_filename_component(name ${src} NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(MAKE_DIRECTORY ${DFLIB_DEB_OUT})
  execute_process(COMMAND ${DFLIB_GZIP} -9nc ${src} OUTPUT_FILE ${DFLIB_DEB_OUT}/${name}.gz
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${src}: ${rc}")
  endif()
  set(${out} ${DFLIB_DEB_OUT}/${name}.gz PARENT_SCOPE)
endfunction()

if(DFLIB_GZIP)
  # the changelog names the package's version: one text for all four
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/changelog.in ${DFLIB_DEB_OUT}/src/changelog.Debian @ONLY)
  dflib_deb_gzip(${DFLIB_DEB_OUT}/src/changelog.Debian changelog)

  # dflib_deb_docs(COMPONENT PACKAGE DOCUMENT...): copyright, changelog and documents
  # (compressed when over 4 kB, as policy asks) in /usr/share/doc/PACKAGE
  function(dflib_deb_docs comp pkg)
    set(dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg})
    install(FILES ${CMAKE_SOURCE_DIR}/cmake/deb/copyright ${changelog}
            DESTINATION ${dir} COMPONENT ${comp} EXCLUDE_FROM_ALL)
    foreach(doc ${ARGN})
      file(SIZE ${CMAKE_SOURCE_DIR}/${doc} size)
      if(size GREATER 4096)
        dflib_deb_gzip(${CMAKE_SOURCE_DIR}/${doc} gz)
        install(FILES ${gz} DESTINATION ${dir} COMPONENT ${comp} EXCLUDE_FROM_ALL)
      else()
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${doc})
        install(FILES ${CMAKE_SOURCE_DIR}/${doc} DESTINATION ${dir} COMPONENT ${comp} EXCLUDE_FROM_ALL)
      endif()
    endforeach()
  endfunction()
  dflib_deb_docs(lib ${DFLIB_DEB_LIB})
  dflib_deb_docs(dev libdflib-dev docs/api.md docs/devices.md docs/commands.md docs/faults.md)
  install(FILES examples/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libdflib-dev/examples
          COMPONENT dev EXCLUDE_FROM_ALL)
  install(DIRECTORY examples/c examples/cpp DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libdflib-dev/examples
          COMPONENT dev EXCLUDE_FROM_ALL)
  dflib_deb_docs(tools dflib-tools docs/dftest.md docs/dfsim.md docs/dflog.md)

  # a short manual page per program; the documents above say the rest
  set(DFLIB_MAN_tools dfsim dflog)
  if(TARGET dftest)
    list(APPEND DFLIB_MAN_tools dftest)
  endif()
  set(DFLIB_MAN_dfserve dfserve)
  set(DFLIB_MAN_COMPONENTS tools)
  if(TARGET dfserve)
    dflib_deb_docs(dfserve dfserve docs/service.md)
    dflib_deb_docs(transitional dflib)
    list(APPEND DFLIB_MAN_COMPONENTS dfserve)
  endif()
  foreach(comp ${DFLIB_MAN_COMPONENTS})
    foreach(prog ${DFLIB_MAN_${comp}})
      # (the page's header names the version)
      configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/man/${prog}.1 ${DFLIB_DEB_OUT}/src/${prog}.1 @ONLY)
      dflib_deb_gzip(${DFLIB_DEB_OUT}/src/${prog}.1 man)
      install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${comp})
    endforeach()
  endforeach()
else()
  message(STATUS "no gzip: the packages go without their changelog, documents and manual pages")
endif()

include(CPack)
