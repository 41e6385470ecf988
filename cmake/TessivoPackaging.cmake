# Debian packages, made by CPack (`make package`, or `cpack -G DEB` in the build tree), one per
# install component:
#   host            tessivo             the host, its modules, the emulator, tessivo-script, the
#                                       web panel, the udev rule, the unit, the man pages
#   core            libtessivo-core1    the control core library
#   core-dev        libtessivo-core-dev its header, CMake package and pkg-config file
#   widget          libtessivo1         the widget library
#   widget-dev      libtessivo-dev      its header, CMake package, pkg-config file and the Qt
#                                       Designer plugin
#   dranvek         libdranvek1         the client message library
#   dranvek-dev     libdranvek-dev      its header, CMake package and pkg-config file
#   dranvek-client  dranvek-client      the command-line client and its man page
# The packages install under /usr; the libraries' dependencies on the system come from
# dpkg-shlibdeps, those between the packages from the components' dependencies below.
set(TESSIVO_DEB_COMPONENTS host core core-dev widget widget-dev dranvek dranvek-dev
  dranvek-client)
# A library's package is named after its SONAME, libtessivo-core.so.1 in libtessivo-core1.
set(tessivo_deb_library_components core widget dranvek)
set(tessivo_deb_library_targets tessivo_core tessivo dranvek)
set(tessivo_deb_library_names tessivo-core tessivo dranvek)
foreach(component target IN ZIP_LISTS tessivo_deb_library_components tessivo_deb_library_targets)
  get_target_property(TESSIVO_DEB_SOVERSION_${component} ${target} SOVERSION)
endforeach()
set(TESSIVO_DEB_NAME_host tessivo)
set(TESSIVO_DEB_NAME_core libtessivo-core${TESSIVO_DEB_SOVERSION_core})
set(TESSIVO_DEB_NAME_core-dev libtessivo-core-dev)
set(TESSIVO_DEB_NAME_widget libtessivo${TESSIVO_DEB_SOVERSION_widget})
set(TESSIVO_DEB_NAME_widget-dev libtessivo-dev)
set(TESSIVO_DEB_NAME_dranvek libdranvek${TESSIVO_DEB_SOVERSION_dranvek})
set(TESSIVO_DEB_NAME_dranvek-dev libdranvek-dev)
set(TESSIVO_DEB_NAME_dranvek-client dranvek-client)

# Every package carries the licence and the changelog in /usr/share/doc/<package>/, as Debian
# wants them: the copyright file names the MIT licence and holds its text, the changelog is
# compressed.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE tessivo_license)
set(tessivo_copyright "Tessivo and Dranvek: robot control for Pololu Maestro servo controllers.

${tessivo_license}
The licence is the MIT licence (Debian's name for it: Expat).
")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/copyright CONTENT "${tessivo_copyright}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)

# The changelog's newest entry names the version being packaged.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog tessivo_changelog_top LIMIT_COUNT 1)
if(NOT tessivo_changelog_top MATCHES "^tessivo \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: its first entry is not version ${PROJECT_VERSION}:"
    " ${tessivo_changelog_top}")
endif()
find_program(GZIP gzip)
if(GZIP)
  execute_process(COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on the Debian changelog")
  endif()
endif()
foreach(component IN LISTS TESSIVO_DEB_COMPONENTS)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TESSIVO_DEB_NAME_${component}})
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${doc_dir}
    COMPONENT ${component})
  if(GZIP)
    install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${doc_dir}
      COMPONENT ${component})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessivo)
set(CPACK_PACKAGE_VENDOR "The Tessivo and Dranvek developers")
set(CPACK_PACKAGE_CONTACT "The Tessivo and Dranvek developers <tessivo@example.org>"
  CACHE STRING "The Maintainer of the Debian packages")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed as into /usr with DESTDIR set, so that what is made at install time (the unit's
# ExecStart) names /usr, not the staging folder.
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${TESSIVO_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tessivo)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the project's own libraries in the build tree; the packages that hold
# them are named by the components' dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/msgs)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

foreach(component IN LISTS TESSIVO_DEB_COMPONENTS)
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${TESSIVO_DEB_NAME_${component}})
endforeach()

set(CPACK_COMPONENT_HOST_DEPENDS core widget)
set(CPACK_COMPONENT_CORE-DEV_DEPENDS core)
set(CPACK_COMPONENT_WIDGET-DEV_DEPENDS widget core-dev)
set(CPACK_COMPONENT_DRANVEK-DEV_DEPENDS dranvek)
set(CPACK_COMPONENT_DRANVEK-CLIENT_DEPENDS dranvek)
# What the CMake packages and pkg-config files of the -dev packages find in turn.
set(CPACK_DEBIAN_CORE-DEV_PACKAGE_DEPENDS "qt6-base-dev")
set(CPACK_DEBIAN_WIDGET-DEV_PACKAGE_DEPENDS "qt6-base-dev")
# The web panel loads OpenSSL's libcrypto.so.3 itself to check a TLS key, which dpkg-shlibdeps
# cannot see.
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "libssl3")

set(CPACK_DEBIAN_HOST_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_DRANVEK-CLIENT_PACKAGE_SECTION electronics)
# Each library package tells dpkg-shlibdeps of packages built on it which package and version
# its library needs (shlibs), and has ldconfig run once it is unpacked (triggers).
foreach(component library IN ZIP_LISTS tessivo_deb_library_components tessivo_deb_library_names)
  string(TOUPPER ${component} c)
  set(control_dir ${PROJECT_BINARY_DIR}/debian/${component})
  file(CONFIGURE OUTPUT ${control_dir}/shlibs CONTENT
    "lib${library} ${TESSIVO_DEB_SOVERSION_${component}} ${TESSIVO_DEB_NAME_${component}} (>= ${PROJECT_VERSION})\n")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${control_dir}/triggers COPYONLY)
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA ${control_dir}/shlibs ${control_dir}/triggers)
  set(CPACK_DEBIAN_${c}-DEV_PACKAGE_SECTION libdevel)
endforeach()
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(tessivo_deb_license "Licensed under the MIT licence.")
set(CPACK_DEBIAN_HOST_DESCRIPTION "robot control host for Pololu Maestro servo controllers
tessivo-host runs a robot built from Pololu Maestro servo controllers on one
serial line: it maps 24 channels (servos, switch outputs, sensors) to the
boards, serves remote clients over TCP with a password, runs robot scripts,
and can serve a web panel and bridge to an MQTT broker. It runs as a window
or headless, for example as the systemd unit tessivo-host.service.
.
The package also holds tessivo-script (checks and runs script files),
maestro-sim (a Maestro emulator on a pseudo-terminal), the man pages and a
udev rule that gives the Maestro's serial ports to the dialout group and to
the user at the seat. To use a Maestro from a shell or a service, add the
user to the dialout group: sudo adduser USER dialout, then log in again.
.
${tessivo_deb_license}")
set(CPACK_DEBIAN_CORE_DESCRIPTION "Tessivo robot control core library
The control core, tessivo::ControlCore: the serial link to Pololu Maestro
servo controllers, the channel map, the TCP server for remote clients and
the script engine, for Qt programs without widgets.
.
${tessivo_deb_license}")
set(CPACK_DEBIAN_CORE-DEV_DESCRIPTION "Tessivo robot control core library - development files
The header <tessivo/ControlCore.h>, the CMake package TessivoCore and the
pkg-config file tessivo-core.pc, to build programs on the control core.
.
${tessivo_deb_license}")
set(CPACK_DEBIAN_WIDGET_DESCRIPTION "Tessivo robot control widget library
tessivo::RobotControl, the robot control as a Qt widget that a program
places on its window, with the script compiler and debugger window.
.
${tessivo_deb_license}")
set(CPACK_DEBIAN_WIDGET-DEV_DESCRIPTION "Tessivo robot control widget library - development files
The header <tessivo/RobotControl.h>, the CMake package Tessivo, the
pkg-config file tessivo.pc, and a Qt Designer plugin that puts RobotControl
in the widget box so that it can be placed on forms.
.
${tessivo_deb_license}")
set(CPACK_DEBIAN_DRANVEK_DESCRIPTION "Dranvek client library for the Tessivo robot control
dranvek::Msgs builds the request texts of the Tessivo robot control's TCP
protocol, reads its replies and scrambles messages. It needs the C++
standard library only.
.
${tessivo_deb_license}")
set(CPACK_DEBIAN_DRANVEK-DEV_DESCRIPTION "Dranvek client library - development files
The header <dranvek/Msgs.h>, the CMake package Dranvek and the pkg-config
file dranvek.pc, to build clients of the Tessivo robot control.
.
${tessivo_deb_license}")
set(CPACK_DEBIAN_DRANVEK-CLIENT_DESCRIPTION "command-line client of the Tessivo robot control
dranvek-client logs in to a Tessivo robot control host over TCP and moves
servos, switches outputs, reads positions and sensors and runs scripts, one
request per call, printing the results for people or as JSON.
.
${tessivo_deb_license}")

include(CPack)
