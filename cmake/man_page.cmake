# Makes the man page of one program from its --help with help2man, plus the sections its help
# cannot give, from the program's include file (ENVIRONMENT, FILES, EXAMPLES, SEE ALSO):
#   cmake -DHELP2MAN=path -DPROGRAM=path -DNAME=name -DDESCRIPTION=text -DVERSION=x.y.z
#         -DINCLUDE=file.h2m -DOUTPUT=page.1 [-DCOMMANDS=ON] -P man_page.cmake
# The help's "Exit codes:" paragraph becomes the page's EXIT STATUS section, where the include
# file has the line @EXIT_STATUS@; with COMMANDS, the help of each command makes a COMMANDS
# section (man_commands.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/man_commands.cmake)

help_of(top)
if(NOT top MATCHES "\nExit codes: ([^\n]*)")
  message(FATAL_ERROR "${NAME} --help says no \"Exit codes:\"; the man page needs them")
endif()
set(exit_line "Exit codes: ${CMAKE_MATCH_1}")

file(READ ${INCLUDE} include_text)
if(NOT include_text MATCHES "\n@EXIT_STATUS@\n")
  message(FATAL_ERROR "${INCLUDE} has no line @EXIT_STATUS@")
endif()
if(COMMANDS)
  commands_section("${exit_line}" commands)
  string(PREPEND include_text "${commands}")
endif()
set(include_file ${OUTPUT}.h2m)
file(WRITE ${include_file} "${include_text}")

execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${VERSION}
    --section=1 "--name=${DESCRIPTION}" --include=${include_file} --output=${OUTPUT}.tmp
    ${PROGRAM}
  RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${NAME} failed (${rc}):\n${errors}")
endif()

# help2man leaves the exit codes as the last paragraph of OPTIONS: they move to EXIT STATUS.
file(READ ${OUTPUT}.tmp page)
string(FIND "${page}" ".PP\nExit codes: " at)
if(at EQUAL -1)
  message(FATAL_ERROR "help2man's page of ${NAME} has no \"Exit codes:\" paragraph")
endif()
string(SUBSTRING "${page}" ${at} -1 rest)
string(FIND "${rest}" "\n.SH " end)
string(SUBSTRING "${rest}" 0 ${end} paragraph)
string(REPLACE "${paragraph}\n" "" page "${page}")
string(REPLACE ".PP\nExit codes: " "" codes "${paragraph}")
string(REPLACE "\n@EXIT_STATUS@\n" "\n${codes}\n" page "${page}")
file(WRITE ${OUTPUT} "${page}")
file(REMOVE ${OUTPUT}.tmp ${include_file})
