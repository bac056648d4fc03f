# Install rules: the command, the library, its header, a CMake package
# (find_package(quillcast), target quillcast::quillcast) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quillcast EXPORT quillcastTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quillcast-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/quillcast DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(quillcast-cli/quillcast-cli.1.in ${CMAKE_CURRENT_BINARY_DIR}/quillcast-cli.1 @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillcast-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(QUILLCAST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillcast)
install(EXPORT quillcastTargets NAMESPACE quillcast:: DESTINATION ${QUILLCAST_CMAKE_DIR})
configure_package_config_file(cmake/quillcastConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quillcastConfig.cmake INSTALL_DESTINATION ${QUILLCAST_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quillcastConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillcastConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/quillcastConfigVersion.cmake
  DESTINATION ${QUILLCAST_CMAKE_DIR})

configure_file(cmake/quillcast.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quillcast.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillcast.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
