# Writes the program's version as the build makes it, run at every build
# (cmake -P). The text is the project's version, and when the sources are a
# git checkout the commit they were built from: "0.1.0+1a2b3c4d5", with
# ".dirty" appended when tracked files differ from that commit. Each output
# is rewritten only when its text changes, so an unchanged version rebuilds
# nothing.
#   -DSOURCE_DIR=<the project's sources> -DVERSION=<major.minor.patch>
#   -DCPP_OUT=<file>                the unit that defines vq::versionText()
#   -DRC_IN=<file> -DRC_OUT=<file>  the Windows resource script, with
#                                   -DICON=<.ico file or empty>
cmake_minimum_required(VERSION 3.25)

set(text "${VERSION}")
find_program(GIT git)
if(GIT)
  # Only the sources' own repository counts, not one they happen to lie in.
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" src)
  endif()
  if(rc EQUAL 0 AND top STREQUAL src)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=9 HEAD
                    OUTPUT_VARIABLE commit RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    if(rc EQUAL 0 AND commit)
      set(text "${VERSION}+${commit}")
      # Without optional locks: a build never writes the repository's index,
      # so it cannot get in the way of git commands run at the same time.
      execute_process(COMMAND "${GIT}" --no-optional-locks -C "${SOURCE_DIR}" status --porcelain
                              --untracked-files=no
                      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND NOT changes STREQUAL "")
        string(APPEND text ".dirty")
      endif()
    endif()
  endif()
endif()

# Writes content to file unless the file holds it already.
function(write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()

if(CPP_OUT)
  write_if_changed("${CPP_OUT}" "// Written by cmake/version.cmake at build time.
#include \"util/version.h\"

namespace vq {

std::string_view versionText() { return \"${text}\"; }

}  // namespace vq
")
endif()

if(RC_IN)
  string(REPLACE "." ";" parts "${VERSION}")
  list(GET parts 0 VQ_VERSION_MAJOR)
  list(GET parts 1 VQ_VERSION_MINOR)
  list(GET parts 2 VQ_VERSION_PATCH)
  set(VQ_VERSION_TEXT "${text}")
  if(ICON)
    set(VQ_ICON_LINE "1 ICON \"${ICON}\"")
  else()
    set(VQ_ICON_LINE "")
  endif()
  file(READ "${RC_IN}" template)
  string(CONFIGURE "${template}" rc @ONLY)
  write_if_changed("${RC_OUT}" "${rc}")
endif()
