# Writes the manual page velloquin(1) from the program's own texts (cmake -P):
# the usage text names the commands, and each command's -h lists its
# options; the template adds the prose around them.
#   -DVELLOQUIN=<the built program> -DTEMPLATE=<velloquin.1.in> -DOUT=<file>
cmake_minimum_required(VERSION 3.25)

# Text as roff shows it literally: backslashes and minus signs escaped, a
# line that would start with a control character protected, German letters
# as groff's named glyphs (the page stays ASCII).
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  foreach(pair "ä;\\(:a" "ö;\\(:o" "ü;\\(:u" "Ä;\\(:A" "Ö;\\(:O" "Ü;\\(:U" "ß;\\(ss")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endforeach()
  string(REPLACE "<semicolon>" ";" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(run_velloquin out)
  execute_process(COMMAND "${VELLOQUIN}" ${ARGN} OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "velloquin ${ARGN}: exit status ${rc}: ${stderr}")
  endif()
  set(${out} "${stdout}${stderr}" PARENT_SCOPE)
endfunction()

run_velloquin(version version)
string(REGEX REPLACE "^velloquin ([^\n]*)\n$" "\\1" VERSION "${version}")
run_velloquin(usage help)
# CMake lists split at semicolons: they stand aside until roff() puts them
# back.
string(REPLACE ";" "<semicolon>" usage "${usage}")
string(REPLACE "\n" ";" lines "${usage}")
list(GET lines 0 title)
string(REGEX REPLACE "^velloquin - " "" NAME_TEXT "${title}")
roff(NAME_TEXT "${NAME_TEXT}")

set(COMMANDS "")
foreach(line IN LISTS lines)
  # "  velloquin relay -listen :7112 run the relay on a server": the command
  # fills the first 32 columns, its description follows.
  if(NOT line MATCHES "^  velloquin")
    continue()
  endif()
  string(SUBSTRING "${line}" 2 30 synopsis)
  string(STRIP "${synopsis}" synopsis)
  string(SUBSTRING "${line}" 32 -1 what)
  roff(synopsis_r "${synopsis}")
  roff(what_r "${what}")
  string(APPEND COMMANDS ".TP\n.B ${synopsis_r}\n${what_r}\n")
  string(REGEX MATCH "^velloquin ([a-z]+)" _ "${synopsis}")
  set(word "${CMAKE_MATCH_1}")
  if(word STREQUAL "")
    continue()
  endif()
  run_velloquin(options ${word} -h)
  string(REPLACE ";" "<semicolon>" options "${options}")
  string(REPLACE "\n" ";" olines "${options}")
  set(items "")
  foreach(o IN LISTS olines)
    if(o MATCHES "^  -([^ \t]+)( ([a-z]+))?(\t(.*))?$")
      roff(flag "-${CMAKE_MATCH_1}")
      set(item ".TP\n.B ${flag}")
      if(CMAKE_MATCH_3)
        string(APPEND item " \\fI${CMAKE_MATCH_3}\\fR")
      endif()
      string(APPEND items "${item}\n")
      if(CMAKE_MATCH_5)
        roff(help "${CMAKE_MATCH_5}")
        string(APPEND items "${help}\n")
      endif()
    elseif(o MATCHES "^    \t(.*)$")
      roff(help "${CMAKE_MATCH_1}")
      string(APPEND items "${help}\n")
    endif()
  endforeach()
  if(items)
    string(APPEND COMMANDS ".RS\n${items}.RE\n")
  endif()
endforeach()

# The date of the sources where the build gives one (SOURCE_DATE_EPOCH), so
# that the same sources make the same page.
string(TIMESTAMP DATE "%Y-%m-%d" UTC)
file(READ "${TEMPLATE}" template)
string(CONFIGURE "${template}" page @ONLY)
file(WRITE "${OUT}" "${page}")
