# Man pages of devmon and tulmex-devsim, made from their --help with help2man and installed to
# share/man/man1. Optional: without help2man (Debian package help2man) the build goes on without
# them.
find_program(HELP2MAN help2man)
include(CMakeDependentOption)
cmake_dependent_option(TULMEX_MAN_PAGES "Make and install the man pages (help2man)" ON
  "HELP2MAN" OFF)
if(NOT TULMEX_MAN_PAGES)
  return()
endif()

set(TULMEX_MAN_DIR ${PROJECT_BINARY_DIR}/man)
# help2man gets the version from here rather than from the programs. devmon loads the library,
# which makes its runtime folder: it gets one of its own in the build tree. The simulator's help
# shows its default runtime folder, which is the reader's, not the builder's: the environment
# spells it out as $XDG_RUNTIME_DIR/tulmex.
set(TULMEX_HELP2MAN ${HELP2MAN} --no-info --no-discard-stderr
  --version-string=${PROJECT_VERSION} --section=1)

# devmon's page holds the help of each of its commands as well.
set(devmon_env ${CMAKE_COMMAND} -E env --unset=TULMEX_DEBUG
  TULMEX_ROOT=${TULMEX_MAN_DIR}/devmon-root)
add_custom_command(OUTPUT ${TULMEX_MAN_DIR}/devmon.1
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TULMEX_MAN_DIR}/devmon-root
  COMMAND ${devmon_env} ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:devmon>
    -DOUTPUT=${TULMEX_MAN_DIR}/devmon-commands.h2m -P ${CMAKE_CURRENT_LIST_DIR}/man_commands.cmake
  COMMAND ${devmon_env} ${TULMEX_HELP2MAN}
    "--name=the device monitor library from the command line"
    --include=${TULMEX_MAN_DIR}/devmon-commands.h2m
    --output=${TULMEX_MAN_DIR}/devmon.1 $<TARGET_FILE:devmon>
  DEPENDS devmon ${CMAKE_CURRENT_LIST_DIR}/man_commands.cmake
  COMMENT "Making the man page of devmon"
  VERBATIM)
add_custom_target(man_pages ALL DEPENDS ${TULMEX_MAN_DIR}/devmon.1)
install(FILES ${TULMEX_MAN_DIR}/devmon.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The page of a device host (the simulator, tulmex-devhost): its --help as it stands, made and
# installed with the build.
function(tulmex_host_man_page program description)
  add_custom_command(OUTPUT ${TULMEX_MAN_DIR}/${program}.1
    COMMAND ${CMAKE_COMMAND} -E env --unset=TULMEX_ROOT XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR
      ${TULMEX_HELP2MAN} "--name=${description}"
      --output=${TULMEX_MAN_DIR}/${program}.1 $<TARGET_FILE:${program}>
    DEPENDS ${program}
    COMMENT "Making the man page of ${program}"
    VERBATIM)
  add_custom_target(${program}_man_page ALL DEPENDS ${TULMEX_MAN_DIR}/${program}.1)
  install(FILES ${TULMEX_MAN_DIR}/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
tulmex_host_man_page(tulmex-devsim "the simulated device, drivers and service table")
