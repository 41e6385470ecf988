# Install rules of the control library: the public header, the shared library, the CMake
# package (find_package(Tessivo) -> Tessivo::tessivo) and a pkg-config file tessivo.pc.
# Included from the top level after the `tessivo` target is defined and before the programs,
# so that the programs installed next to it find it through their run path.
include(CMakePackageConfigHelpers)

set(TESSIVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tessivo)

# Installed programs load libtessivo and libdranvek from the prefix they were installed into,
# wherever that is.
if(NOT DEFINED CMAKE_INSTALL_RPATH)
  file(RELATIVE_PATH tessivo_bin_to_lib /r/${CMAKE_INSTALL_BINDIR} /r/${CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${tessivo_bin_to_lib}")
endif()

set_target_properties(tessivo PROPERTIES EXPORT_NAME tessivo)

install(TARGETS tessivo EXPORT TessivoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tessivo NAMELINK_COMPONENT tessivo
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tessivo
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tessivo)
# Only the public header: the subsystems' own headers stay inside the library.
install(FILES ${PROJECT_SOURCE_DIR}/include/tessivo/RobotControl.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessivo COMPONENT tessivo)
install(EXPORT TessivoTargets NAMESPACE Tessivo:: DESTINATION ${TESSIVO_CMAKE_DIR}
  COMPONENT tessivo)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TessivoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TessivoConfig.cmake INSTALL_DESTINATION ${TESSIVO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TessivoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TessivoConfig.cmake
  ${PROJECT_BINARY_DIR}/TessivoConfigVersion.cmake
  DESTINATION ${TESSIVO_CMAKE_DIR} COMPONENT tessivo)

# The pkg-config file finds its prefix from its own place, so `cmake --install --prefix` works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TESSIVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH TESSIVO_PC_UP /pc/${CMAKE_INSTALL_LIBDIR}/pkgconfig /pc)
  string(REGEX REPLACE "/$" "" TESSIVO_PC_UP "${TESSIVO_PC_UP}")
  set(TESSIVO_PC_PREFIX "\${pcfiledir}/${TESSIVO_PC_UP}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tessivo.pc.in ${PROJECT_BINARY_DIR}/tessivo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessivo.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT tessivo)
