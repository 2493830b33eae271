# The Debian packages, made of the install components as Debian splits a library and its program:
#   wctp         program   the program, its manual pages, bash completion, systemd units and the
#                          sample /etc/wctp/serve.json
#   libwctp0     library   the shared library, in the multiarch directory
#   libwctp-dev  development  the headers, the archive, the CMake package and wctp.pc
# `cmake --build BUILD --target package` makes them from a build configured for /usr, as
# scripts/check-package configures one (Debian's flags, -DCMAKE_INSTALL_PREFIX=/usr, which puts
# the libraries in lib/<multiarch>); it refuses a build configured for another prefix.
set(WCTP_DEBIAN_REVISION 1)
set(WCTP_DEBIAN_VERSION ${PROJECT_VERSION}-${WCTP_DEBIAN_REVISION})
set(WCTP_LIBRARY_PACKAGE libwctp0)
set(WCTP_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian)

# Each package's /usr/share/doc/PACKAGE: the copyright and the Debian changelog, compressed.
set(WCTP_DEBIAN_CHANGELOG ${WCTP_DEBIAN_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${WCTP_DEBIAN_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/contrib/debian/changelog
          ${WCTP_DEBIAN_DIR}/changelog.Debian
  COMMAND ${GZIP} -9nf ${WCTP_DEBIAN_DIR}/changelog.Debian
  DEPENDS ${PROJECT_SOURCE_DIR}/contrib/debian/changelog VERBATIM)
add_custom_target(wctp_debian_changelog ALL DEPENDS ${WCTP_DEBIAN_CHANGELOG})
foreach(part program:wctp library:${WCTP_LIBRARY_PACKAGE} development:libwctp-dev)
  string(REPLACE ":" ";" part ${part})
  list(GET part 0 component)
  list(GET part 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/debian/copyright ${WCTP_DEBIAN_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# What the control archives hold beyond CPack's own: the conffile of the program's package, and
# the library's shlibs and ldconfig trigger. Its SONAME carries the minor version (the ABI may
# change with each one while the major is 0), so a host built against 0.1 asks for 0.1.
file(WRITE ${WCTP_DEBIAN_DIR}/program/conffiles "${WCTP_CONFIGURATION_DIR}/serve.json\n")
math(EXPR wctp_next_minor "${PROJECT_VERSION_MINOR} + 1")
file(WRITE ${WCTP_DEBIAN_DIR}/library/shlibs
  "libwctp ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR} ${WCTP_LIBRARY_PACKAGE} "
  "(>= ${WCTP_DEBIAN_VERSION}), ${WCTP_LIBRARY_PACKAGE} "
  "(<< ${PROJECT_VERSION_MAJOR}.${wctp_next_minor}~)\n")
file(WRITE ${WCTP_DEBIAN_DIR}/library/triggers "activate-noawait ldconfig\n")
file(WRITE ${WCTP_DEBIAN_DIR}/CheckPrefix.cmake "
if(NOT \"${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
  message(FATAL_ERROR \"The Debian packages are made from a build configured with \"
    \"-DCMAKE_INSTALL_PREFIX=/usr (this one is for ${CMAKE_INSTALL_PREFIX}): scripts/check-package \"
    \"configures and builds one.\")
endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PRE_BUILD_SCRIPTS ${WCTP_DEBIAN_DIR}/CheckPrefix.cmake)
set(CPACK_PACKAGE_NAME wctp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description starts with its own summary line; CPack adds the project's summary
# in front of it unless that is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${WCTP_DEBIAN_REVISION})
set(CPACK_PACKAGE_CONTACT "wctp maintainers <maintainers@wctp.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program library development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# dpkg-shlibdeps names the linked libraries (libssl3, libc6...); libcurl, libsodium, libsystemd
# and libpq are opened at run time, when a transfer, a secret, a unit or an outbox on PostgreSQL
# needs them, so the program names them here.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME wctp)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "libcurl4, libsodium23, libsystemd0, libpq5")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONTROL_EXTRA ${WCTP_DEBIAN_DIR}/program/conffiles)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "command-line client and services for WCTP 1.0 paging
The wctp program sends text, binary and multiple-choice pages to WCTP 1.0
gateways and waits for their answers, polls them for the messages of a
poller identity, and serves the posts that gateways make to it.
.
This package holds the program with its manual pages and bash completion,
and the systemd units wctp-serve.service, wctp-poll@.service and
wctp-outbox.service.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${WCTP_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "libsodium23, libpq5")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  "${WCTP_DEBIAN_DIR}/library/shlibs;${WCTP_DEBIAN_DIR}/library/triggers")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "library for exchanging WCTP 1.0 paging messages
libwctp lets a host program exchange paging messages with WCTP 1.0
gateways: it submits pages and waits for their answers, polls for the
messages of a poller identity, and serves the posts of gateways from an
embedded HTTP server, all on the host's Asio event loop.
.
This package holds the shared library.")

# The headers include standalone Asio's; the archive leaves libcurl, OpenSSL, nlohmann/json and
# SQLite to the host's link (the CMake package finds them for wctp::wctp_static).
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libwctp-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${WCTP_LIBRARY_PACKAGE} (= ${WCTP_DEBIAN_VERSION}), libasio-dev, libcurl4-openssl-dev | libcurl-dev, libssl-dev, nlohmann-json3-dev, libsqlite3-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "cmake, pkg-config")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "development files of the WCTP 1.0 paging library
libwctp lets a host program exchange paging messages with WCTP 1.0
gateways: it submits pages and waits for their answers, polls for the
messages of a poller identity, and serves the posts of gateways from an
embedded HTTP server, all on the host's Asio event loop.
.
This package holds the headers, the static library, the CMake package
(find_package(wctp)) and the pkg-config file wctp.pc.")
include(CPack)
