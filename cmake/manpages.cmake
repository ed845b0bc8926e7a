# Man pages of the programs, made from their --help with help2man and the program's include
# file (the sections a help cannot give), installed to share/man/man1; and the page of
# tulmex-devhost's configuration file (hw/). Optional: without help2man (Debian package help2man)
# the build goes on without them.
find_program(HELP2MAN help2man)
include(CMakeDependentOption)
cmake_dependent_option(TULMEX_MAN_PAGES "Make and install the man pages (help2man)" ON
  "HELP2MAN;TULMEX_BUILD_PROGRAMS" OFF)
if(NOT TULMEX_MAN_PAGES)
  return()
endif()

set(TULMEX_MAN_DIR ${PROJECT_BINARY_DIR}/man)

# The page of a program: its --help and its include file, made and installed with the build.
# help2man gets the version from here rather than from the program. The environment is the
# program's while it answers --help (ENV NAME=VALUE ... or --unset=NAME); COMMANDS adds the help
# of each of its commands.
function(tulmex_man_page program description include)
  cmake_parse_arguments(PAGE "COMMANDS" "" "ENV" ${ARGN})
  set(page ${TULMEX_MAN_DIR}/${program}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TULMEX_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E env ${PAGE_ENV}
      ${CMAKE_COMMAND} -DHELP2MAN=${HELP2MAN} -DPROGRAM=$<TARGET_FILE:${program}>
      -DNAME=${program} -DDESCRIPTION=${description} -DVERSION=${PROJECT_VERSION}
      -DINCLUDE=${include} -DOUTPUT=${page} -DCOMMANDS=${PAGE_COMMANDS}
      -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS ${program} ${include} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
      ${PROJECT_SOURCE_DIR}/cmake/man_commands.cmake
    COMMENT "Making the man page of ${program}"
    VERBATIM)
  add_custom_target(${program}_man_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set_property(GLOBAL APPEND PROPERTY TULMEX_MAN_PAGE_FILES ${page})
endfunction()

# The device hosts' help shows the default runtime folder, which is the reader's, not the
# builder's: the environment spells it out as $XDG_RUNTIME_DIR/tulmex.
set(TULMEX_MAN_HOST_ENV --unset=TULMEX_ROOT XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR)

# devmon loads the library, which makes its runtime folder: it gets one of its own in the build
# tree. Its page holds the help of each of its commands as well.
tulmex_man_page(devmon "the device monitor library from the command line"
  ${PROJECT_SOURCE_DIR}/tools/devmon/devmon.h2m COMMANDS
  ENV --unset=TULMEX_DEBUG TULMEX_ROOT=${TULMEX_MAN_DIR}/devmon-root)
tulmex_man_page(tulmex-devsim "the simulated device, drivers and service table"
  ${PROJECT_SOURCE_DIR}/sim/devsim/tulmex-devsim.h2m ENV ${TULMEX_MAN_HOST_ENV})
