# Install rules: the command, the library (shared and static), its headers, a
# CMake package (find_package(quillcast), targets quillcast::quillcast and
# quillcast::quillcast_static), a pkg-config file, the man page and the shell
# completions.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quillcast quillcast_static EXPORT quillcastTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quillcast-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/quillcast DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillcast-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Where each shell looks for the completions of a package installed in
# /usr (zsh: Debian's vendor folder, which its fpath holds).
# (The completions are made at build time, CMakeLists.txt.)
install(FILES ${QUILLCAST_COMPLETIONS}/quillcast-cli.bash RENAME quillcast-cli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${QUILLCAST_COMPLETIONS}/_quillcast-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${QUILLCAST_COMPLETIONS}/quillcast-cli.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

set(QUILLCAST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillcast)
install(EXPORT quillcastTargets NAMESPACE quillcast:: DESTINATION ${QUILLCAST_CMAKE_DIR})
configure_package_config_file(cmake/quillcastConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quillcastConfig.cmake INSTALL_DESTINATION ${QUILLCAST_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quillcastConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillcastConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/quillcastConfigVersion.cmake
  DESTINATION ${QUILLCAST_CMAKE_DIR})

# The pkg-config file finds the prefix from where it lies, so the whole
# installation can be moved.
file(RELATIVE_PATH QUILLCAST_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QUILLCAST_PC_TO_PREFIX "${QUILLCAST_PC_TO_PREFIX}")
configure_file(cmake/quillcast.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quillcast.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillcast.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
