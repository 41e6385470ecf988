# Install rules of the two control libraries, each with its public header, CMake package and
# pkg-config file: the control core (find_package(TessivoCore) -> TessivoCore::tessivo-core,
# tessivo-core.pc; Qt Core only) and the widget library on it (find_package(Tessivo) ->
# Tessivo::tessivo, tessivo.pc; Qt Widgets). Included from the top level after both targets
# are defined and before the programs, so that the programs installed next to them find them
# through their run path.
include(CMakePackageConfigHelpers)

set(TESSIVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tessivo)
set(TESSIVO_CORE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TessivoCore)

# Installed programs load the libraries from the prefix they were installed into, wherever
# that is.
if(NOT DEFINED CMAKE_INSTALL_RPATH)
  file(RELATIVE_PATH tessivo_bin_to_lib /r/${CMAKE_INSTALL_BINDIR} /r/${CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${tessivo_bin_to_lib}")
endif()

# tessivo_install_package(<target> <export name> <package> <cmake dir> <header> <component>)
# The shared library goes to <component> (a runtime package of its own), the link name, header,
# CMake package and pkg-config file to <component>-dev.
function(tessivo_install_package target export_name package cmake_dir header component)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  install(TARGETS ${target} EXPORT ${package}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component}
      NAMELINK_COMPONENT ${component}-dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component}-dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  # Only the public header: the subsystems' own headers stay inside the library.
  install(FILES ${PROJECT_SOURCE_DIR}/include/tessivo/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessivo COMPONENT ${component}-dev)
  install(EXPORT ${package}Targets NAMESPACE ${package}:: DESTINATION ${cmake_dir}
    COMPONENT ${component}-dev)
  configure_package_config_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${package}Config.cmake.in
    ${PROJECT_BINARY_DIR}/${package}Config.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${package}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${package}Config.cmake
    ${PROJECT_BINARY_DIR}/${package}ConfigVersion.cmake
    DESTINATION ${cmake_dir} COMPONENT ${component}-dev)
endfunction()

tessivo_install_package(tessivo_core tessivo-core TessivoCore ${TESSIVO_CORE_CMAKE_DIR} ControlCore.h
  core)
tessivo_install_package(tessivo tessivo Tessivo ${TESSIVO_CMAKE_DIR} RobotControl.h widget)

# The pkg-config file finds its prefix from its own place, so `cmake --install --prefix` works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TESSIVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH TESSIVO_PC_UP /pc/${CMAKE_INSTALL_LIBDIR}/pkgconfig /pc)
  string(REGEX REPLACE "/$" "" TESSIVO_PC_UP "${TESSIVO_PC_UP}")
  set(TESSIVO_PC_PREFIX "\${pcfiledir}/${TESSIVO_PC_UP}")
endif()
set(tessivo_pc_files tessivo-core tessivo)
set(tessivo_pc_components core-dev widget-dev)
foreach(pc component IN ZIP_LISTS tessivo_pc_files tessivo_pc_components)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${component})
endforeach()
