# Runs as `cmake -P`: install everything into a scratch prefix, check the installed files, then
# build and run a consumer of the control with find_package(Tessivo) and with pkg-config.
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
  ${LIBDIR}/libtessivo.so
  ${LIBDIR}/cmake/Tessivo/TessivoConfig.cmake
  ${LIBDIR}/cmake/Tessivo/TessivoConfigVersion.cmake
  ${LIBDIR}/cmake/Tessivo/TessivoTargets.cmake
  ${LIBDIR}/pkgconfig/tessivo.pc
  ${BINDIR}/tessivo-host
  ${BINDIR}/tessivo-script
  ${BINDIR}/maestro-sim
  ${BINDIR}/dranvek-client)
foreach(f IN LISTS expected)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "missing after install: ${f}")
  endif()
endforeach()

# Only the public headers: the subsystems' own headers stay private.
file(GLOB_RECURSE headers RELATIVE ${prefix}/${INCLUDEDIR} ${prefix}/${INCLUDEDIR}/*)
list(SORT headers)
if(NOT headers STREQUAL "dranvek/Msgs.h;tessivo/RobotControl.h")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()

# The library carries its SONAME; the programs find it in the prefix, wherever that is.
find_program(READELF readelf)
if(READELF)
  run(${READELF} -d ${prefix}/${LIBDIR}/libtessivo.so)
  if(NOT last_output MATCHES "\\(SONAME\\)[^\n]*\\[libtessivo\\.so\\.1\\]")
    message(FATAL_ERROR "libtessivo has no SONAME libtessivo.so.1:\n${last_output}")
  endif()
endif()
run(${prefix}/${BINDIR}/tessivo-host --help)
if(NOT last_output MATCHES "--headless")
  message(FATAL_ERROR "installed tessivo-host --help says:\n${last_output}")
endif()
find_program(LDD ldd)
if(LDD)
  run(${LDD} ${prefix}/${BINDIR}/tessivo-host)
  if(NOT last_output MATCHES "libtessivo\\.so\\.1 => ${prefix}/")
    message(FATAL_ERROR "installed tessivo-host loads another library:\n${last_output}")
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
