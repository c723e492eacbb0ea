# Installation: the public headers, the shared library with its SONAME links, mrc-demo, a
# pkg-config file (mrc.pc) and a CMake package (find_package(mrc) -> mrc::mrc).
include(CMakePackageConfigHelpers)

set(MRC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mrc)

install(TARGETS mrc EXPORT mrcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/mrc.h include/mrc.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET mrc-demo)
  # The installed demo finds the installed library next to it, wherever the prefix is.
  file(RELATIVE_PATH _mrc_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(mrc-demo PROPERTIES INSTALL_RPATH "$ORIGIN/${_mrc_bin_to_lib}")
  install(TARGETS mrc-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT mrcTargets NAMESPACE mrc:: DESTINATION ${MRC_CMAKE_DIR})
configure_package_config_file(cmake/mrcConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/mrcConfig.cmake
  INSTALL_DESTINATION ${MRC_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/mrcConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mrcConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/mrcConfigVersion.cmake
  DESTINATION ${MRC_CMAKE_DIR})

# mrc.pc is written at install time so that `cmake --install --prefix DIR` gets paths under DIR.
install(CODE "
  set(MRC_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(_mrc_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(_mrc_incdir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  if(IS_ABSOLUTE \"\${_mrc_libdir}\")
    set(MRC_PC_LIBDIR \"\${_mrc_libdir}\")
  else()
    set(MRC_PC_LIBDIR \"\\\${prefix}/\${_mrc_libdir}\")
  endif()
  if(IS_ABSOLUTE \"\${_mrc_incdir}\")
    set(MRC_PC_INCLUDEDIR \"\${_mrc_incdir}\")
  else()
    set(MRC_PC_INCLUDEDIR \"\\\${prefix}/\${_mrc_incdir}\")
  endif()
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/mrc.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/mrc.pc\" @ONLY)
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mrc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(MRC_BUILD_TESTS AND CMAKE_CROSSCOMPILING)
  mrc_native_only_test(install install "builds and runs consumers on the build machine")
elseif(MRC_BUILD_TESTS)
  # Installs into a temporary prefix and builds small consumers through pkg-config and
  # find_package. The sanitizer setting is passed on so consumers link like the library.
  add_test(NAME install COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_install.sh
    ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} "${MRC_SANITIZE}")
  set_tests_properties(install PROPERTIES LABELS install TIMEOUT 300)
endif()
