# Install rules: the libraries, the header, the command and its manual page,
# a CMake package (qtxogif::qtxogif, qtxogif::qtxogif_static) and a pkg-config
# file. `cmake --install build --prefix DIR` or `make install PREFIX=DIR`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QTXOGIF_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qtxogif" CACHE STRING
    "Where the CMake package files go, relative to the prefix")
mark_as_advanced(QTXOGIF_CMAKE_DIR)

install(TARGETS qtxogif qtxogif_static
  EXPORT qtxogifTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/qtxogif.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The command links the static library, so it needs no run path.
if(TARGET qtxogif_cli)
  install(TARGETS qtxogif_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The manual page is staged in the build tree too: man -l build/share/man/man1/qtxogif.1
configure_file(${PROJECT_SOURCE_DIR}/docs/qtxogif.1
               ${PROJECT_BINARY_DIR}/share/man/man1/qtxogif.1 COPYONLY)
install(FILES ${PROJECT_BINARY_DIR}/share/man/man1/qtxogif.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The documents keep the README's relative links: README.md beside docs/.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/API.md ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md
              ${PROJECT_SOURCE_DIR}/docs/LEGACY.md ${PROJECT_SOURCE_DIR}/docs/PERFORMANCE.md
              ${PROJECT_SOURCE_DIR}/docs/RELIABILITY.md ${PROJECT_SOURCE_DIR}/docs/STREAMS.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/examples/convert_file.c ${PROJECT_SOURCE_DIR}/examples/memory_host.c
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# CMake package: find_package(qtxogif 1.1 CONFIG REQUIRED).
install(EXPORT qtxogifTargets NAMESPACE qtxogif:: FILE qtxogifTargets.cmake
        DESTINATION ${QTXOGIF_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qtxogifConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qtxogifConfig.cmake
  INSTALL_DESTINATION ${QTXOGIF_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qtxogifConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qtxogifConfig.cmake
              ${PROJECT_BINARY_DIR}/qtxogifConfigVersion.cmake
        DESTINATION ${QTXOGIF_CMAKE_DIR})

# pkg-config. The prefix is only known at install time (--prefix may differ
# from CMAKE_INSTALL_PREFIX), so the file is written then.
foreach(_qtx_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_qtx_dir}}")
    set(_qtx_pc_${_qtx_dir} "${CMAKE_INSTALL_${_qtx_dir}}")
  else()
    # escaped twice: it passes through the install script as a literal ${prefix}
    set(_qtx_pc_${_qtx_dir} "\\\${prefix}/${CMAKE_INSTALL_${_qtx_dir}}")
  endif()
endforeach()
set(_qtx_pc_file "${PROJECT_BINARY_DIR}/pkgconfig/qtxogif.pc")
install(CODE "
  set(QTX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QTX_PC_LIBDIR \"${_qtx_pc_LIBDIR}\")
  set(QTX_PC_INCLUDEDIR \"${_qtx_pc_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/qtxogif.pc.in\" \"${_qtx_pc_file}\" @ONLY)
")
install(FILES ${_qtx_pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
       )
