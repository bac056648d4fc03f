# Packages: scripts/package (a Release build without tests, then cpack, then
# lintian) or `cmake --build <dir> --target package` makes three Debian
# packages for /usr, split as Debian splits a library (install.cmake says
# which file goes where):
#   quillcast_<v>_<arch>.deb         quillcast-cli, linked with the archive
#   libquillcast0_<v>_<arch>.deb     the shared library, with its ldconfig trigger
#   libquillcast-dev_<v>_<arch>.deb  what building against it needs
# <v> is the project's version and a Debian revision (0.0.1-1), as the
# changelog (cmake/debian/changelog) names it. Binaries are stripped; the
# run-time dependencies come from the libraries they link (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillcast)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://github.com/quillcast/quillcast")
set(CPACK_PACKAGE_CONTACT "quillcast maintainers <maintainers@quillcast.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli lib dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(QUILLCAST_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_DEBIAN_CLI_PACKAGE_NAME quillcast)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLI_DESCRIPTION "copies documents between a collaborative pad server and IPFS
quillcast-cli publishes a pad's export (md, txt, html, pdf or odt) to IPFS
through an IPFS node's HTTP API, keeps a pad published as it changes, and
retrieves content by hash, checked block by block when it comes through a
trustless gateway. It runs as an interactive console or as one-shot
commands for scripts.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libquillcast0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The shlibs file, and the trigger that runs ldconfig as it comes and goes
# (only libquillcast0 holds a shared library, so only it gets them).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# ldconfig through the trigger alone: CPack would also call it from a
# postinst and a postrm of its own unless the control files name some
# (these two are never there, so none is made).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/triggers
    ${CMAKE_CURRENT_BINARY_DIR}/no-maintainer-scripts/postinst ${CMAKE_CURRENT_BINARY_DIR}/no-maintainer-scripts/postrm)
set(CPACK_DEBIAN_LIB_DESCRIPTION "library that copies documents between a pad server and IPFS
The quillcast library publishes a collaborative pad's export to IPFS
through an IPFS node's HTTP API and retrieves content by hash, for
programs of their own. This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquillcast-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
# find_package(quillcast) and a static link need these, besides the library.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libquillcast0 (= ${QUILLCAST_DEB_VERSION}), libcurl4-openssl-dev | libcurl-dev, zlib1g-dev, libssl-dev, pkg-config")
set(CPACK_DEBIAN_DEV_DESCRIPTION "library that copies documents between a pad server and IPFS - development files
The quillcast library publishes a collaborative pad's export to IPFS
through an IPFS node's HTTP API and retrieves content by hash, for
programs of their own. This package holds the headers, the static
archive, the pkg-config file and the CMake package.")
include(CPack)
