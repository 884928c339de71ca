# Writes a text file as a C++ header holding one string constant (a raw string literal).
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<constant> -P embed_text.cmake
# Runs as a build step, so a changed input regenerates the header and recompiles its users.
file(READ "${INPUT}" text)
set(delimiter "SARVO_EMBED")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter )${delimiter}\"")
endif()
get_filename_component(input_name "${INPUT}" NAME)
set(content "// Generated from ${input_name} at build time; edit that file instead.\n#pragma once\n\nconstexpr const char ${NAME}[] = R\"${delimiter}(${text})${delimiter}\";\n")
# Leave an unchanged header alone so that nothing recompiles needlessly.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
