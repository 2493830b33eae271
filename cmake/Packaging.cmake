# The Debian package (cmake --build build --target package): everything `install` puts in place,
# under /usr, with the shared libraries it runs on as its dependencies.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wctp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WCTP 1.0 paging: library, command-line program and services")
set(CPACK_PACKAGE_DESCRIPTION
    "The wctp program sends pages to WCTP 1.0 gateways, polls them and serves their posts; libwctp \
embeds the same control in a host program (shared and static library, headers, CMake package and \
pkg-config file). With manual pages, bash completion and systemd units.")
set(CPACK_PACKAGE_CONTACT "wctp maintainers <maintainers@wctp.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps names the linked libraries (libcurl4, libssl3, libstdc++6, ...); libsodium and
# libpq are opened at run time (when a secret, or an outbox on PostgreSQL, needs them), so they
# are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsodium23, libpq5")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# What a host needs to build against the headers and the archive.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "libasio-dev, libcurl4-openssl-dev, libsodium-dev, nlohmann-json3-dev, libsqlite3-dev, pkg-config, cmake")
include(CPack)
