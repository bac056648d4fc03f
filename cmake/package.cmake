# Packages: `cmake --build build --target package` makes a Debian package,
# quillcast_<version>_<arch>.deb, of everything cmake --install installs,
# for /usr. Its run-time dependencies come from the libraries the binaries
# link (dpkg-shlibdeps); building programs against the headers, the CMake
# package or the pkg-config file also wants the development files of
# libcurl, zlib, libcrypto and libb2, which it recommends.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillcast)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copies documents between a collaborative pad server and IPFS")
set(CPACK_PACKAGE_DESCRIPTION
  "quillcast-cli publishes a pad's export (md, txt, html, pdf or odt) to IPFS through an IPFS node's HTTP API and retrieves content by hash; the quillcast library does the same for other programs.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://github.com/quillcast/quillcast")
set(CPACK_PACKAGE_CONTACT "quillcast maintainers <maintainers@quillcast.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4-openssl-dev | libcurl-dev, zlib1g-dev, libssl-dev, libb2-dev, pkg-config")
include(CPack)
