# Runs as `cmake -P`: makes the Debian packages of the build tree with CPack into a scratch
# folder, checks their control fields and files, unpacks them all into a scratch root with
# dpkg-deb -x, runs the host from there and builds the outside consumer projects against the
# unpacked -dev packages; then has lintian (where installed) check the packages, failing on
# its errors.
set(root ${WORK_DIR}/root)
set(packages ${WORK_DIR}/packages)
file(REMOVE_RECURSE ${WORK_DIR})
set(ENV{XDG_CONFIG_HOME} ${WORK_DIR}/config)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_in text what)
  foreach(part IN LISTS ARGN)
    string(FIND "${text}" "${part}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${what} lacks \"${part}\":\n${text}")
    endif()
  endforeach()
endfunction()

# The cpack beside the cmake that runs this.
get_filename_component(cmake_bin ${CMAKE_COMMAND} DIRECTORY)
find_program(CPACK cpack PATHS ${cmake_bin} NO_DEFAULT_PATH REQUIRED)
find_program(DPKG_DEB dpkg-deb REQUIRED)
run(${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${packages})

# package: files it holds (under /usr), and packages it depends on.
set(names tessivo libtessivo-core1 libtessivo-core-dev libtessivo1 libtessivo-dev libdranvek1
  libdranvek-dev dranvek-client)
set(files_tessivo bin/tessivo-host bin/tessivo-script bin/maestro-sim
  ${LIBDIR}/tessivo/tessivo-host-window.so ${LIBDIR}/tessivo/tessivo-host-mqtt.so
  lib/udev/rules.d/60-tessivo-maestro.rules lib/systemd/system/tessivo-host.service
  share/man/man1/tessivo-host.1.gz share/man/man1/tessivo-script.1.gz
  share/man/man1/maestro-sim.1.gz share/man/man5/tessivo.ini.5.gz
  share/tessivo/web/index.html share/tessivo/web/app.js share/tessivo/web/style.css)
set(depends_tessivo "libtessivo-core1 (= ${VERSION})" "libtessivo1 (= ${VERSION})" "libc6"
  libssl3)
set(files_libtessivo-core1 ${LIBDIR}/libtessivo-core.so.1)
set(depends_libtessivo-core1 libqt6core6 libsodium23)
set(files_libtessivo-core-dev include/tessivo/ControlCore.h ${LIBDIR}/libtessivo-core.so
  ${LIBDIR}/cmake/TessivoCore/TessivoCoreConfig.cmake ${LIBDIR}/pkgconfig/tessivo-core.pc)
set(depends_libtessivo-core-dev "libtessivo-core1 (= ${VERSION})" qt6-base-dev)
set(files_libtessivo1 ${LIBDIR}/libtessivo.so.1)
set(depends_libtessivo1 libqt6widgets6)
set(files_libtessivo-dev include/tessivo/RobotControl.h ${LIBDIR}/libtessivo.so
  ${LIBDIR}/cmake/Tessivo/TessivoConfig.cmake ${LIBDIR}/pkgconfig/tessivo.pc)
# The Designer plugin, when Qt's UiPlugin was there to build it: in Qt's plugin folder.
if(DESIGNER_DIR)
  list(APPEND files_libtessivo-dev ${DESIGNER_DIR}/libtessivo-designer.so)
endif()
set(depends_libtessivo-dev "libtessivo1 (= ${VERSION})" "libtessivo-core-dev (= ${VERSION})")
set(files_libdranvek1 ${LIBDIR}/libdranvek.so.1)
set(depends_libdranvek1 libc6)
set(files_libdranvek-dev include/dranvek/Msgs.h ${LIBDIR}/libdranvek.so
  ${LIBDIR}/cmake/Dranvek/DranvekConfig.cmake ${LIBDIR}/pkgconfig/dranvek.pc)
set(depends_libdranvek-dev "libdranvek1 (= ${VERSION})")
set(files_dranvek-client bin/dranvek-client share/man/man1/dranvek-client.1.gz)
set(depends_dranvek-client "libdranvek1 (= ${VERSION})")

file(GLOB debs ${packages}/*.deb)
list(LENGTH debs count)
list(LENGTH names wanted)
if(NOT count EQUAL wanted)
  message(FATAL_ERROR "${count} packages made, ${wanted} wanted: ${debs}")
endif()
foreach(name IN LISTS names)
  file(GLOB deb ${packages}/${name}_${VERSION}_*.deb)
  if(NOT deb)
    message(FATAL_ERROR "no package ${name}: ${debs}")
  endif()
  run(${DPKG_DEB} -f ${deb} Package Version Depends Description)
  set(fields "${last_output}")
  expect_in("${fields}" "control of ${name}" "Package: ${name}\n" "Version: ${VERSION}\n"
    ${depends_${name}})
  if(NOT fields MATCHES "Description: [^\n]+\n [^\n]+")
    message(FATAL_ERROR "${name} has no synopsis and long description:\n${fields}")
  endif()
  # Every package names the licence.
  expect_in("${fields}" "description of ${name}" "MIT licence")
  run(${DPKG_DEB} -x ${deb} ${root})
  foreach(f IN LISTS files_${name} share/doc/${name}/copyright share/doc/${name}/changelog.gz)
    if(NOT EXISTS ${root}/usr/${f})
      message(FATAL_ERROR "${name} lacks /usr/${f}")
    endif()
  endforeach()
  file(READ ${root}/usr/share/doc/${name}/copyright copyright)
  expect_in("${copyright}" "copyright of ${name}" "The Tessivo and Dranvek developers"
    "MIT licence" "Permission is hereby granted")
  # A runtime library package holds the library alone, and tells dependants which package
  # holds it.
  if(name MATCHES "^lib.*[0-9]$")
    run(${DPKG_DEB} -c ${deb})
    if(last_output MATCHES "/include/|\\.so\n|/cmake/|/pkgconfig/")
      message(FATAL_ERROR "${name} holds development files:\n${last_output}")
    endif()
    run(${DPKG_DEB} -I ${deb} shlibs)
    expect_in("${last_output}" "shlibs of ${name}" " ${name} (>= ${VERSION})")
  endif()
endforeach()

# The host's package says how to reach the serial ports.
file(GLOB deb ${packages}/tessivo_${VERSION}_*.deb)
run(${DPKG_DEB} -f ${deb} Description)
expect_in("${last_output}" "description of tessivo" "dialout")

# The packaged unit starts the packaged program, with its descriptor limit.
file(READ ${root}/usr/lib/systemd/system/tessivo-host.service unit)
expect_in("${unit}" "the packaged unit"
  "ExecStart=/usr/bin/tessivo-host --headless --config /var/lib/tessivo/robot.ini"
  "LimitNOFILE=4096" "SupplementaryGroups=dialout")
if(unit MATCHES "/usr/local|${WORK_DIR}")
  message(FATAL_ERROR "the packaged unit names another place:\n${unit}")
endif()

# The unpacked programs run from the scratch root with its libraries and modules.
run(${root}/usr/bin/tessivo-host --help)
expect_in("${last_output}" "tessivo-host --help" "--headless")
run(${root}/usr/bin/dranvek-client --version)
expect_in("${last_output}" "dranvek-client --version" "${VERSION}")
find_program(LDD ldd)
if(LDD)
  run(${LDD} ${root}/usr/bin/tessivo-host)
  expect_in("${last_output}" "ldd tessivo-host" "libtessivo-core.so.1 => ${root}/usr/")
endif()

# The outside projects build against the unpacked -dev packages and run.
set(consumer_env ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
  LD_LIBRARY_PATH=${root}/usr/${LIBDIR})
foreach(consumer install/consumer install/core-consumer msgs/consumer)
  string(REPLACE "/" "-" build_name ${consumer})
  set(build ${WORK_DIR}/${build_name})
  run(${CMAKE_COMMAND} -S ${TESTS_DIR}/${consumer} -B ${build} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${root}/usr "-DCMAKE_CXX_FLAGS=${FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
  run(${CMAKE_COMMAND} --build ${build})
  file(GLOB program LIST_DIRECTORIES false ${build}/*consumer)
  run(${consumer_env} ${program})
  message(STATUS "${consumer} against the packages:\n${last_output}")
endforeach()
# pkg-config finds the unpacked libraries from where the files are.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${root}/usr/${LIBDIR}/pkgconfig)
foreach(pc tessivo tessivo-core dranvek)
  run(${PKG_CONFIG} --libs ${pc})
  expect_in("${last_output}" "pkg-config --libs ${pc}" "-L${root}/usr/${LIBDIR}")
endforeach()

# The Designer plugin of the unpacked package loads, makes the widget and builds a form with it.
if(DESIGNER_DIR AND DESIGNER_TEST)
  run(${consumer_env} TESSIVO_DESIGNER_PLUGIN_DIR=${root}/usr/${DESIGNER_DIR} ${DESIGNER_TEST})
  message(STATUS "the packaged Designer plugin:\n${last_output}")
endif()

# lintian, where installed and unless told otherwise: no errors.
find_program(LINTIAN lintian)
if(LINTIAN AND NOT SKIP_LINTIAN)
  execute_process(COMMAND ${LINTIAN} --tag-display-limit 0 ${debs}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "lintian (exit ${rc}):\n${out}")
  string(REGEX MATCHALL "(^|\n)E: [^\n]*" errors "${out}")
  if(errors OR NOT rc MATCHES "^[01]$")
    message(FATAL_ERROR "lintian finds errors in the packages:\n${out}\n${err}")
  endif()
endif()
