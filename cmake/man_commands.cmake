# Writes a help2man include file with the --help of every command of a program, for programs
# whose commands each have a help of their own (devmon):
#   cmake -DPROGRAM=path -DOUTPUT=file -P man_commands.cmake
# The commands are read from the "Subcommands:" list of each help, one level below another.

function(help_of out)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help OUTPUT_VARIABLE text ERROR_VARIABLE text
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed (${rc}):\n${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(commands_in text out)
  set(names)
  set(listing FALSE)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Subcommands:")
      set(listing TRUE)
    elseif(listing AND line MATCHES "^  ([A-Za-z0-9][A-Za-z0-9_-]*)( |$)")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(listing AND NOT line MATCHES "^ ")
      set(listing FALSE)
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The help as preformatted roff text.
function(roff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

set(page "[COMMANDS]\nEach command has a help of its own, shown here as the program prints it.\n")
help_of(top)
commands_in("${top}" commands)
foreach(command IN LISTS commands)
  help_of(help ${command})
  roff("${help}" text)
  string(APPEND page ".SS \"${command}\"\n${text}")
  commands_in("${help}" subcommands)
  foreach(sub IN LISTS subcommands)
    help_of(help ${command} ${sub})
    roff("${help}" text)
    string(APPEND page ".SS \"${command} ${sub}\"\n${text}")
  endforeach()
endforeach()
file(WRITE ${OUTPUT} "${page}")
