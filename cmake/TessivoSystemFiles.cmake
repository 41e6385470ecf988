# What the programs bring to a system besides themselves: a man page for each and one for the
# configuration file, rendered by scdoc from their sources in docs/man/; the udev rule that
# opens the Maestro's serial ports to the dialout group and the desktop user; and the systemd
# unit of a headless tessivo-host. Included from apps/ once the programs are defined. All of
# it goes to the component `host` (package tessivo) but the client's page, which goes with the
# client.
set(TESSIVO_MAN_PAGES tessivo-host.1 tessivo-script.1 maestro-sim.1 tessivo.ini.5
  dranvek-client.1)
set(TESSIVO_MAN_COMPONENT_dranvek-client.1 dranvek-client)

find_program(SCDOC scdoc)
find_program(GZIP gzip)
if(SCDOC AND GZIP)
  set(man_outputs "")
  foreach(page IN LISTS TESSIVO_MAN_PAGES)
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
    set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DSCDOC=${SCDOC} -DGZIP=${GZIP} -DSOURCE=${source} -DOUTPUT=${output}
        -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/TessivoManPage.cmake
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/TessivoManPage.cmake
      COMMENT "Man page ${page}"
      VERBATIM)
    list(APPEND man_outputs ${output})
    string(REGEX MATCH "[0-9]$" section ${page})
    set(component host)
    if(DEFINED TESSIVO_MAN_COMPONENT_${page})
      set(component ${TESSIVO_MAN_COMPONENT_${page}})
    endif()
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
      COMPONENT ${component})
  endforeach()
  add_custom_target(man-pages ALL DEPENDS ${man_outputs})
else()
  message(STATUS "scdoc or gzip not found: no man pages (install scdoc to get them)")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/docs/60-tessivo-maestro.rules
  DESTINATION lib/udev/rules.d COMPONENT host)

# The unit names the installed program by its full path, which is known only when installing:
# `cmake --install --prefix P` and a package's /usr both change it after configuring. The unit
# is written at install time from its source, into the DESTDIR staging root when there is one.
set(unit_source ${PROJECT_SOURCE_DIR}/docs/tessivo-host.service)
set(unit_destination lib/systemd/system)
install(CODE "
  set(tessivo_bindir [[${CMAKE_INSTALL_BINDIR}]])
  if(NOT IS_ABSOLUTE \"\${tessivo_bindir}\")
    set(tessivo_bindir \"\${CMAKE_INSTALL_PREFIX}/\${tessivo_bindir}\")
  endif()
  file(READ [[${unit_source}]] tessivo_unit)
  string(REPLACE /usr/local/bin/tessivo-host \"\${tessivo_bindir}/tessivo-host\" tessivo_unit
    \"\${tessivo_unit}\")
  set(tessivo_unit_file
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${unit_destination}/tessivo-host.service\")
  message(STATUS \"Installing: \${tessivo_unit_file}\")
  file(WRITE \"\${tessivo_unit_file}\" \"\${tessivo_unit}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${tessivo_unit_file}\")
" COMPONENT host)
