# Runs as `cmake -P`: install the dranvek components (the library, and what one builds against
# it), then build and run a consumer with them.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

foreach(component dranvek dranvek-dev)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --component ${component} --prefix ${prefix})
endforeach()
foreach(f include/dranvek/Msgs.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "missing after install: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE config ${prefix}/*/DranvekConfig.cmake)
file(GLOB_RECURSE pcfile ${prefix}/*/dranvek.pc)
if(NOT config OR NOT pcfile)
  message(FATAL_ERROR "package files not installed: '${config}' '${pcfile}'")
endif()

# find_package(Dranvek)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
message(STATUS "find_package: ${last_output}")

# pkg-config
get_filename_component(pcdir ${pcfile} DIRECTORY)
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(${PKG_CONFIG} --cflags --libs dranvek)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
get_filename_component(libdir ${pcdir} DIRECTORY)
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
run(${CXX} -std=c++20 ${extra} ${CONSUMER_DIR}/main.cpp ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/consumer-pc)
run(${WORK_DIR}/consumer-pc)
message(STATUS "pkg-config: ${last_output}")

# The library needs nothing beyond the C and C++ runtimes: no Qt, nothing of tessivo.
find_program(READELF readelf)
if(READELF)
  file(GLOB libs ${libdir}/libdranvek.so)
  run(${READELF} -d ${libs})
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${last_output}")
  foreach(entry IN LISTS needed)
    if(entry MATCHES "Qt|tessivo|sodium")
      message(FATAL_ERROR "libdranvek depends on ${entry}")
    endif()
  endforeach()
  message(STATUS "libdranvek needs: ${needed}")
endif()
