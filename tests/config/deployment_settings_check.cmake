# Checks the configure-time check of the deployment settings (cmake/deployment_settings.cmake).
# Run as: cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P deployment_settings_check.cmake
cmake_minimum_required(VERSION 3.25)
if(DEFINED CASE_DEVELOPMENT)
  # One case, in a process of its own (a refusal ends the process).
  include(${SOURCE_DIR}/cmake/deployment_settings.cmake)
  sarvo_check_deployment_settings("${CASE_DEVELOPMENT}" "${CASE_ORIGIN}")
  return()
endif()

set(failures 0)
# development, origin, expected: "ok" or a piece of the refusal
set(cases
  "ON|http://127.0.0.1:9000|ok"
  "ON||ok"
  "ON|https://api.sarvo.example|ok"
  "OFF|https://api.sarvo.example|ok"
  "OFF|https://api.sarvo.example:8443|ok"
  "OFF||needs SARVO_SERVICE_ORIGIN"
  "OFF|http://127.0.0.1:9000|is a loopback address"
  "OFF|http://localhost:9000|is a loopback address"
  "OFF|https://LOCALHOST|is a loopback address"
  "OFF|http://[::1]:8080|is a loopback address"
  "OFF|http://127.1.2.3|is a loopback address"
  "OFF|http://api.sarvo.example|is not an https origin"
  "OFF|https://api.sarvo.example/v1|is not an https origin"
)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 development)
  list(GET parts 1 origin)
  list(GET parts 2 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DCASE_DEVELOPMENT=${development}
            -DCASE_ORIGIN=${origin} -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "development=${development} origin='${origin}': refused, expected accepted:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${err}" "${expected}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "development=${development} origin='${origin}': expected a refusal with '${expected}', got rc=${rc}:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()

# A real configuration of the tree: a release build without a service origin stops before
# anything is configured.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -DSARVO_DEVELOPMENT_BUILD=OFF
  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
string(FIND "${err}" "needs SARVO_SERVICE_ORIGIN" at)
if(rc EQUAL 0 OR at EQUAL -1)
  message(SEND_ERROR "a release configuration without a service origin was not refused (rc=${rc}):\n${err}")
  math(EXPR failures "${failures} + 1")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} deployment settings case(s) failed")
endif()
message(STATUS "deployment settings check: all cases as expected")
