# The deployment settings of a build, checked before anything else is configured.
#
# A development build (SARVO_DEVELOPMENT_BUILD=ON, the default, used by scripts/build.sh and
# scripts/run.sh) talks to the local development service by default: its service origin is
# http://127.0.0.1:9000, and only such a build lets that loopback origin into the content security
# policy and into the session token store. A release build (SARVO_DEVELOPMENT_BUILD=OFF) has no
# default service origin: it must be given the service's https origin, and a loopback or plain
# http origin is refused, so that a release can never fall back to the development service.

# Fails the configuration with a sentence when the settings do not fit the build kind.
function(sarvo_check_deployment_settings development origin)
  if(development)
    return()
  endif()
  if(origin STREQUAL "")
    message(FATAL_ERROR
      "A release build (SARVO_DEVELOPMENT_BUILD=OFF) needs SARVO_SERVICE_ORIGIN, the service's "
      "https origin; it never falls back to the local development service.")
  endif()
  string(TOLOWER "${origin}" lower)
  if(lower MATCHES "^[a-z][a-z0-9+.-]*://(\\[::1\\]|localhost|127\\.[0-9.]+)([:/].*)?$")
    message(FATAL_ERROR
      "SARVO_SERVICE_ORIGIN \"${origin}\" is a loopback address, the local development service; "
      "only a development build (SARVO_DEVELOPMENT_BUILD=ON) may use it.")
  endif()
  if(NOT lower MATCHES "^https://[^/]+$")
    message(FATAL_ERROR
      "SARVO_SERVICE_ORIGIN \"${origin}\" is not an https origin (https://host[:port], without a "
      "path); a release build talks to its service over https only.")
  endif()
endfunction()
