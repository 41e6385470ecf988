# Runs as `cmake -P`: install everything into a scratch prefix, check the installed files, then
# build and run a consumer of the widget control with find_package(Tessivo) and with
# pkg-config, and a consumer of the control core with find_package(TessivoCore) and with
# pkg-config.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
# The control's key file and settings land in the scratch folder, not the user's home.
set(ENV{XDG_CONFIG_HOME} ${WORK_DIR}/config)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(expected
  ${INCLUDEDIR}/tessivo/RobotControl.h
  ${INCLUDEDIR}/tessivo/ControlCore.h
  ${LIBDIR}/libtessivo.so
  ${LIBDIR}/libtessivo-core.so
  ${LIBDIR}/cmake/Tessivo/TessivoConfig.cmake
  ${LIBDIR}/cmake/Tessivo/TessivoConfigVersion.cmake
  ${LIBDIR}/cmake/Tessivo/TessivoTargets.cmake
  ${LIBDIR}/cmake/TessivoCore/TessivoCoreConfig.cmake
  ${LIBDIR}/cmake/TessivoCore/TessivoCoreConfigVersion.cmake
  ${LIBDIR}/cmake/TessivoCore/TessivoCoreTargets.cmake
  ${LIBDIR}/pkgconfig/tessivo.pc
  ${LIBDIR}/pkgconfig/tessivo-core.pc
  ${LIBDIR}/tessivo/tessivo-host-window.so
  ${LIBDIR}/tessivo/tessivo-host-mqtt.so
  ${BINDIR}/tessivo-host
  ${BINDIR}/tessivo-script
  ${BINDIR}/maestro-sim
  ${BINDIR}/dranvek-client
  lib/udev/rules.d/60-tessivo-maestro.rules
  lib/systemd/system/tessivo-host.service)
# The man pages, when scdoc was there to make them.
if(MAN_PAGES)
  foreach(page man1/tessivo-host.1 man1/tessivo-script.1 man1/dranvek-client.1
      man1/maestro-sim.1 man5/tessivo.ini.5)
    list(APPEND expected ${MANDIR}/${page}.gz)
  endforeach()
endif()
foreach(f IN LISTS expected)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "missing after install: ${f}")
  endif()
endforeach()

# The pages are roff with the version and the sections a reader looks for.
if(MAN_PAGES)
  find_program(GZIP gzip REQUIRED)
  run(${GZIP} -dc ${prefix}/${MANDIR}/man1/tessivo-host.1.gz)
  set(page "${last_output}")
  foreach(part "Tessivo ${VERSION}" "set-password" ".SH EXIT STATUS" ".SH FILES" ".SH EXAMPLES"
      ".SH SEE ALSO")
    string(FIND "${page}" "${part}" at)
    if(at LESS 0)
      message(FATAL_ERROR "tessivo-host.1 lacks ${part}:\n${page}")
    endif()
  endforeach()
endif()

# The udev rule opens the Maestro's ports (vendor 1ffb) to dialout and the seat's user.
file(READ ${prefix}/lib/udev/rules.d/60-tessivo-maestro.rules rule)
foreach(part [[ATTRS{idVendor}=="1ffb"]] [[GROUP="dialout"]] [[TAG+="uaccess"]])
  string(FIND "${rule}" "${part}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the udev rule lacks ${part}:\n${rule}")
  endif()
endforeach()

# The unit starts the program where it was installed, the prefix given to `cmake --install`
# rather than the one configured, as a user of its own.
set(unit ${prefix}/lib/systemd/system/tessivo-host.service)
file(READ ${unit} unit_text)
foreach(part "ExecStart=${prefix}/${BINDIR}/tessivo-host --headless" "DynamicUser=yes"
    "StateDirectory=tessivo" "LimitNOFILE=")
  string(FIND "${unit_text}" "${part}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the unit lacks ${part}:\n${unit_text}")
  endif()
endforeach()
if(unit_text MATCHES "/usr/local/bin")
  message(FATAL_ERROR "the unit still names /usr/local/bin:\n${unit_text}")
endif()
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  run(${SYSTEMD_ANALYZE} verify ${unit})
  message(STATUS "systemd-analyze verify: ${last_output}")
endif()

# Only the public headers: the subsystems' own headers stay private.
file(GLOB_RECURSE headers RELATIVE ${prefix}/${INCLUDEDIR} ${prefix}/${INCLUDEDIR}/*)
list(SORT headers)
if(NOT headers STREQUAL "dranvek/Msgs.h;tessivo/ControlCore.h;tessivo/RobotControl.h")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()

# The library carries its SONAME; the programs find it in the prefix, wherever that is.
find_program(READELF readelf)
if(READELF)
  foreach(lib tessivo tessivo-core)
    run(${READELF} -d ${prefix}/${LIBDIR}/lib${lib}.so)
    if(NOT last_output MATCHES "\\(SONAME\\)[^\n]*\\[lib${lib}\\.so\\.1\\]")
      message(FATAL_ERROR "lib${lib} has no SONAME lib${lib}.so.1:\n${last_output}")
    endif()
  endforeach()
  # The core and the headless host need no Qt Gui or Widgets.
  foreach(f ${LIBDIR}/libtessivo-core.so ${BINDIR}/tessivo-host)
    run(${READELF} -d ${prefix}/${f})
    if(last_output MATCHES "libQt6(Gui|Widgets)")
      message(FATAL_ERROR "${f} needs Qt Gui or Widgets:\n${last_output}")
    endif()
  endforeach()
endif()
run(${prefix}/${BINDIR}/tessivo-host --help)
if(NOT last_output MATCHES "--headless")
  message(FATAL_ERROR "installed tessivo-host --help says:\n${last_output}")
endif()
find_program(LDD ldd)
if(LDD)
  run(${LDD} ${prefix}/${BINDIR}/tessivo-host)
  if(NOT last_output MATCHES "libtessivo-core\\.so\\.1 => ${prefix}/")
    message(FATAL_ERROR "installed tessivo-host loads another library:\n${last_output}")
  endif()
  run(${LDD} ${prefix}/${LIBDIR}/tessivo/tessivo-host-window.so)
  if(NOT last_output MATCHES "libtessivo\\.so\\.1 => ${prefix}/")
    message(FATAL_ERROR "the installed window module loads another library:\n${last_output}")
  endif()
  run(${LDD} ${prefix}/${LIBDIR}/tessivo/tessivo-host-mqtt.so)
  if(NOT last_output MATCHES "libtessivo-core\\.so\\.1 => ${prefix}/")
    message(FATAL_ERROR "the installed MQTT module loads another library:\n${last_output}")
  endif()
  # A host without a broker maps neither libmosquitto nor OpenSSL.
  run(${LDD} ${prefix}/${BINDIR}/tessivo-host)
  if(last_output MATCHES "libmosquitto|libssl")
    message(FATAL_ERROR "installed tessivo-host links the MQTT libraries itself:\n${last_output}")
  endif()
endif()

# find_package(Tessivo)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
message(STATUS "find_package:\n${last_output}")

# pkg-config; moc for the consumer's own Q_OBJECT class is the one Qt's pkg-config names.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --cflags --libs tessivo)
string(STRIP "${last_output}" flags)
message(STATUS "pkg-config --cflags --libs tessivo: ${flags}")
run(${PKG_CONFIG} --cflags --libs Qt6Network)
string(STRIP "${last_output}" network_flags)
string(APPEND flags " ${network_flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${PKG_CONFIG} --variable=libexecdir Qt6Core)
string(STRIP "${last_output}" qt_libexec)
find_program(MOC moc PATHS ${qt_libexec} NO_DEFAULT_PATH REQUIRED)
file(MAKE_DIRECTORY ${WORK_DIR}/consumer-pc)
run(${MOC} ${CONSUMER_DIR}/main.cpp -o ${WORK_DIR}/consumer-pc/main.moc)
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
# The public header builds warning-free for its users too.
run(${CXX} -std=c++17 -fPIC -Wall -Wextra -Wpedantic -Werror ${extra} -I${WORK_DIR}/consumer-pc
    ${CONSUMER_DIR}/main.cpp ${flags} -Wl,-rpath,${prefix}/${LIBDIR}
    -o ${WORK_DIR}/consumer-pc/consumer)
run(${WORK_DIR}/consumer-pc/consumer)
message(STATUS "pkg-config:\n${last_output}")

# The control core: find_package(TessivoCore), then pkg-config.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR}/../core-consumer -B ${WORK_DIR}/core-consumer -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/core-consumer)
run(${WORK_DIR}/core-consumer/core-consumer)
message(STATUS "find_package(TessivoCore):\n${last_output}")

run(${PKG_CONFIG} --cflags --libs tessivo-core)
string(STRIP "${last_output}" core_flags)
message(STATUS "pkg-config --cflags --libs tessivo-core: ${core_flags}")
if(core_flags MATCHES "Qt6Gui|Qt6Widgets")
  message(FATAL_ERROR "tessivo-core.pc brings Qt Gui or Widgets: ${core_flags}")
endif()
string(APPEND core_flags " ${network_flags}")
separate_arguments(core_flags UNIX_COMMAND "${core_flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/core-consumer-pc)
run(${CXX} -std=c++17 -fPIC -Wall -Wextra -Wpedantic -Werror ${extra}
    ${CONSUMER_DIR}/../core-consumer/main.cpp ${core_flags} -Wl,-rpath,${prefix}/${LIBDIR}
    -o ${WORK_DIR}/core-consumer-pc/core-consumer)
run(${WORK_DIR}/core-consumer-pc/core-consumer)
message(STATUS "pkg-config (core):\n${last_output}")
