# Install rules: the command, the library (shared and static), its headers, a
# CMake package (find_package(quillcast), targets quillcast::quillcast and
# quillcast::quillcast_static), a pkg-config file, the man page, the shell
# completions and each package's copyright and changelog. Each file belongs
# to one of three components, one per Debian package (package.cmake):
#   cli  quillcast         the command, its man page and completions
#   lib  libquillcast0     libquillcast.so.0
#   dev  libquillcast-dev  headers, the .so link, the archive, .pc, CMake files
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quillcast EXPORT quillcastTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quillcast_static EXPORT quillcastTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# A stripped installation (cmake --install --strip, the packages) strips
# the archive of its debug information too, as dh_strip does; its symbols
# stay, for it is linked from.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:quillcast_static>\")
endif()" COMPONENT dev)
install(TARGETS quillcast-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(DIRECTORY include/quillcast DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The man page and the changelog as Debian keeps them: gzip -9n, no name or
# time in the header, so that the same sources give the same bytes.
set(QUILLCAST_DOCS ${CMAKE_CURRENT_BINARY_DIR}/docs)
add_custom_command(
  OUTPUT ${QUILLCAST_DOCS}/quillcast-cli.1.gz ${QUILLCAST_DOCS}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLCAST_DOCS}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/quillcast-cli.1 ${QUILLCAST_DOCS}/quillcast-cli.1
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog ${QUILLCAST_DOCS}/changelog.Debian
  COMMAND gzip -9nf ${QUILLCAST_DOCS}/quillcast-cli.1 ${QUILLCAST_DOCS}/changelog.Debian
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/quillcast-cli.1 ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog
  COMMENT "Compressing the man page and the changelog")
add_custom_target(docs ALL DEPENDS ${QUILLCAST_DOCS}/quillcast-cli.1.gz ${QUILLCAST_DOCS}/changelog.Debian.gz)
install(FILES ${QUILLCAST_DOCS}/quillcast-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
foreach(component_package cli:quillcast lib:libquillcast0 dev:libquillcast-dev)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES cmake/debian/copyright ${QUILLCAST_DOCS}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# Where each shell looks for the completions of a package installed in
# /usr (zsh: Debian's vendor folder, which its fpath holds). They are made at
# build time, CMakeLists.txt.
install(FILES ${QUILLCAST_COMPLETIONS}/quillcast-cli.bash RENAME quillcast-cli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)
install(FILES ${QUILLCAST_COMPLETIONS}/_quillcast-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
  COMPONENT cli)
install(FILES ${QUILLCAST_COMPLETIONS}/quillcast-cli.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
  COMPONENT cli)

set(QUILLCAST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillcast)
install(EXPORT quillcastTargets NAMESPACE quillcast:: DESTINATION ${QUILLCAST_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/quillcastConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quillcastConfig.cmake INSTALL_DESTINATION ${QUILLCAST_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quillcastConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillcastConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/quillcastConfigVersion.cmake
  DESTINATION ${QUILLCAST_CMAKE_DIR} COMPONENT dev)

# The pkg-config file finds the prefix from where it lies, so the whole
# installation can be moved.
file(RELATIVE_PATH QUILLCAST_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QUILLCAST_PC_TO_PREFIX "${QUILLCAST_PC_TO_PREFIX}")
configure_file(cmake/quillcast.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quillcast.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillcast.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
