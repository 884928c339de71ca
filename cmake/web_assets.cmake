# The embedded interface: web/build (the interface's build output) compressed, hashed and compiled
# into sarvo_desktop_lib as a generated source (tools/embed_assets). Without web/build the small
# page of tests/fixtures/web_build is embedded instead, with a warning.
#
# Gives SARVO_GENERATED_SOURCES (the generated .cpp) and build/generated/web_assets_source.h
# (SARVO_WEB_ASSETS_SOURCE_DIR, the folder that was embedded; tests compare the table with it).

set(SARVO_WEB_BUILD_DIR "${CMAKE_SOURCE_DIR}/web/build" CACHE PATH "The interface's build output to embed")
set(SARVO_WEB_FIXTURE_DIR "${CMAKE_SOURCE_DIR}/tests/fixtures/web_build")

# Globbing web/build even while it is absent makes its appearance (or any added or removed file)
# re-run the configuration; changed contents re-run the step through its dependencies.
file(GLOB_RECURSE SARVO_WEB_BUILD_FILES CONFIGURE_DEPENDS "${SARVO_WEB_BUILD_DIR}/*")
if(EXISTS "${SARVO_WEB_BUILD_DIR}/index.html")
  set(SARVO_WEB_ASSETS_DIR "${SARVO_WEB_BUILD_DIR}")
  set(SARVO_WEB_ASSET_FILES ${SARVO_WEB_BUILD_FILES})
else()
  message(WARNING "web/build is missing (build the interface with `npm run build` in web/): "
                  "embedding the test page of tests/fixtures/web_build instead.")
  set(SARVO_WEB_ASSETS_DIR "${SARVO_WEB_FIXTURE_DIR}")
  file(GLOB_RECURSE SARVO_WEB_ASSET_FILES CONFIGURE_DEPENDS "${SARVO_WEB_FIXTURE_DIR}/*")
endif()

add_executable(sarvo_embed_assets
  ${CMAKE_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp
  ${CMAKE_SOURCE_DIR}/src/config/asset_hashing.cpp)
target_include_directories(sarvo_embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(sarvo_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto Threads::Threads)

set(SARVO_WEB_ASSETS_CPP "${CMAKE_BINARY_DIR}/generated/web_assets.cpp")
set(SARVO_WEB_ASSETS_BIN "${CMAKE_BINARY_DIR}/generated/web_assets.bin")
add_custom_command(
  OUTPUT ${SARVO_WEB_ASSETS_CPP} ${SARVO_WEB_ASSETS_BIN}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND sarvo_embed_assets ${SARVO_WEB_ASSETS_DIR} ${SARVO_WEB_ASSETS_CPP} ${SARVO_WEB_ASSETS_BIN}
  DEPENDS sarvo_embed_assets ${SARVO_WEB_ASSET_FILES}
  COMMENT "Embedding the interface from ${SARVO_WEB_ASSETS_DIR}"
  VERBATIM)
# The blob is pulled in by ".incbin": recompile the source whenever it changes.
set_source_files_properties(${SARVO_WEB_ASSETS_CPP} PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS ${SARVO_WEB_ASSETS_BIN})
list(APPEND SARVO_GENERATED_SOURCES ${SARVO_WEB_ASSETS_CPP})

file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/web_assets_source.h" CONTENT
"// Generated at configure time: the folder the embedded interface was built from.
#pragma once
#define SARVO_WEB_ASSETS_SOURCE_DIR \"@SARVO_WEB_ASSETS_DIR@\"
" @ONLY)
