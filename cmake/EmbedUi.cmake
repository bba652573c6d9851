# Builds ui/ with npm (when HOSTDESK_UI is on) and turns ui/dist into one C++
# source file with a table of {path, mime, bytes}. Without a build, a small
# placeholder page is embedded so the program still starts.
set(HOSTDESK_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(HOSTDESK_UI_SOURCE ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
file(GLOB_RECURSE HOSTDESK_UI_INPUTS CONFIGURE_DEPENDS
  ${HOSTDESK_UI_DIR}/src/*  ${HOSTDESK_UI_DIR}/index.html ${HOSTDESK_UI_DIR}/package.json
  ${HOSTDESK_UI_DIR}/package-lock.json ${HOSTDESK_UI_DIR}/tsconfig.json
  ${HOSTDESK_UI_DIR}/vite.config.*)
set(_ui_build_cmd "")
if(HOSTDESK_UI AND EXISTS ${HOSTDESK_UI_DIR}/package.json)
  set(_ui_build_cmd COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-ui ${HOSTDESK_UI_DIR})
endif()
add_custom_command(
  OUTPUT ${HOSTDESK_UI_SOURCE}
  ${_ui_build_cmd}
  COMMAND ${CMAKE_COMMAND} -DUI_DIST=${HOSTDESK_UI_DIR}/dist -DOUT=${HOSTDESK_UI_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_ui.cmake
  DEPENDS ${HOSTDESK_UI_INPUTS} ${PROJECT_SOURCE_DIR}/cmake/embed_ui.cmake
  COMMENT "Embedding the web interface"
  VERBATIM)
