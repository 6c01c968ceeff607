# Installation of libqarn_timing for programs built elsewhere: the shared
# library, the public C header and the client-layer headers, a CMake package
# (find_package(qarn_timing) -> qarn_timing::qarn_timing) and a pkg-config
# file. The simulated instrument, its stand-in libftd2xx.so, the tests, the
# benchmarks and the static internal archive are build-tree equipment and
# are not installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QARN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qarn_timing)

# The client layer is exported with the library, which links it publicly: a
# C++ program gets the include folder and C++20 from qarn_timing::qarn_timing.
set_target_properties(qarn_timing_client PROPERTIES EXPORT_NAME client)

install(TARGETS qarn_timing qarn_timing_client
  EXPORT qarn_timing_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/include/qarn/qarn_timing.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qarn)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qarn/timing
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qarn
  FILES_MATCHING PATTERN "*.hpp")

install(EXPORT qarn_timing_targets
  NAMESPACE qarn_timing::
  FILE qarn_timingTargets.cmake
  DESTINATION ${QARN_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qarn_timingConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qarn_timingConfig.cmake
  INSTALL_DESTINATION ${QARN_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# The shared library's soname stays libqarn_timing.so.0 through the 0.x
# releases, so any 0.x at or above the one asked for is accepted.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qarn_timingConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qarn_timingConfig.cmake
  ${PROJECT_BINARY_DIR}/qarn_timingConfigVersion.cmake
  DESTINATION ${QARN_INSTALL_CMAKEDIR})

# pkg-config wants absolute folders, and the prefix is known only when the
# install runs (cmake --install --prefix may override the configured one),
# so the file is written then, into the build tree, and installed from there.
set(QARN_PC_STAGED ${PROJECT_BINARY_DIR}/pkgconfig/qarn_timing.pc)
install(CODE "
  set(QARN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QARN_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QARN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QARN_PC_VERSION \"${PROJECT_VERSION}\")
  foreach(dir QARN_PC_LIBDIR QARN_PC_INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\\\${prefix}/\${\${dir}}\")
    endif()
  endforeach()
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/qarn_timing.pc.in\" \"${QARN_PC_STAGED}\" @ONLY)
")
install(FILES ${QARN_PC_STAGED} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
