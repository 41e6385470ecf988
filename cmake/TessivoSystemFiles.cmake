# What the programs bring to a system besides themselves: a man page for each, made from its
# --help and --version by help2man; the udev rule that opens the Maestro's serial ports to the
# dialout group and the desktop user; and the systemd unit of a headless tessivo-host.
# Included from apps/ once the programs are defined.
set(TESSIVO_MAN_PROGRAMS tessivo-host tessivo-script dranvek-client maestro-sim)
set(TESSIVO_MAN_tessivo-host "robot control host for Pololu Maestro servo controllers")
set(TESSIVO_MAN_tessivo-script "check and run Tessivo robot scripts")
set(TESSIVO_MAN_dranvek-client "command-line remote client of the Tessivo robot control")
set(TESSIVO_MAN_maestro-sim "Pololu Maestro emulator on a pseudo-terminal")

find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(man_pages "")
  foreach(program IN LISTS TESSIVO_MAN_PROGRAMS)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    # The programs run at build time; a sanitizer build must not fail on what Qt leaves
    # allocated at exit.
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${HELP2MAN} --no-info
        --name=${TESSIVO_MAN_${program}} --output=${page} $<TARGET_FILE:${program}>
      DEPENDS ${program}
      COMMENT "Man page ${program}.1"
      VERBATIM)
    list(APPEND man_pages ${page})
  endforeach()
  add_custom_target(man-pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no man pages (install help2man to get them)")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/docs/60-tessivo-maestro.rules
  DESTINATION lib/udev/rules.d)

# The unit names the installed program by its full path.
set(unit_source ${PROJECT_SOURCE_DIR}/docs/tessivo-host.service)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unit_source})
file(READ ${unit_source} unit_text)
string(REPLACE "/usr/local/bin/tessivo-host" "${CMAKE_INSTALL_FULL_BINDIR}/tessivo-host"
  unit_text "${unit_text}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/systemd/tessivo-host.service CONTENT "${unit_text}"
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/systemd/tessivo-host.service
  DESTINATION lib/systemd/system)
