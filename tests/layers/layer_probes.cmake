# Builds each probe target of the layer check and compares the outcome with the table: a probe
# that includes a header of its own layer or of one below builds; a probe that includes a header
# of a layer above is refused by the compiler, because that header is not in the layer's include
# tree. A refusal for any other reason (or a probe that builds) fails the check.
#
#   cmake -DBINARY_DIR=<build> -DTABLE=<file of lines name|layer|header|builds-or-refused> -P layer_probes.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${TABLE} rows)
if(NOT rows)
  message(FATAL_ERROR "no probes in ${TABLE}")
endif()
set(failures "")
foreach(row ${rows})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 layer)
  list(GET fields 2 header)
  list(GET fields 3 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target sarvo_layer_probe_${name}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "." "\\." header_pattern "${header}")
  if(expected STREQUAL "builds")
    if(NOT status EQUAL 0)
      string(APPEND failures "\n${name}: layer ${layer} including ${header} should build:\n${output}")
    else()
      message(STATUS "${name}: ${layer} includes ${header}: builds")
    endif()
  else()
    if(status EQUAL 0)
      string(APPEND failures "\n${name}: layer ${layer} including ${header} built, but the header belongs to a layer above")
    elseif(NOT output MATCHES "${header_pattern}: No such file or directory")
      string(APPEND failures "\n${name}: refused, but not for the missing header ${header}:\n${output}")
    else()
      message(STATUS "${name}: ${layer} includes ${header}: refused, as it should be")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "layer check failed:${failures}")
endif()
