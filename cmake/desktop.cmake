# The desktop program: GTK window with a WebKitGTK view, tray item over D-Bus,
# and the interface embedded at build time.
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 dbusmenu-glib-0.4 gio-unix-2.0 x11)

file(GLOB_RECURSE _desktop_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/desktop/*.cpp)
if(_desktop_srcs)
  add_library(tolmak_platform_desktop STATIC ${_desktop_srcs})
  target_include_directories(tolmak_platform_desktop PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tolmak_platform_desktop PUBLIC tolmak_platform PkgConfig::DESKTOP)
endif()

# --- the web interface, built and embedded at build time ----------------------
# `npm run build` writes the interface into the build tree (never into ui/, so
# several build trees can coexist), then the generator turns it into one C++
# source holding every file. Nothing is read from disk at run time.
set(TOLMAK_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(TOLMAK_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(TOLMAK_EMBEDDED_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
if(EXISTS ${TOLMAK_UI_DIR}/package.json AND EXISTS ${TOLMAK_UI_DIR}/scripts/embed_assets.py)
  find_program(TOLMAK_NPM npm REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # The interface is built with the pinned Node under the build tree, never
  # with whichever Node the machine has.
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/pinned-node.sh ${CMAKE_BINARY_DIR}
                  OUTPUT_VARIABLE TOLMAK_NODE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _node_rc)
  if(NOT _node_rc EQUAL 0 OR NOT EXISTS ${TOLMAK_NODE_DIR}/node)
    message(FATAL_ERROR "the pinned Node.js could not be installed (scripts/pinned-node.sh)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_SOURCE_DIR}/scripts/pinned-node/package-lock.json ${CMAKE_SOURCE_DIR}/scripts/pinned-node.sh)
  set(_with_node ${CMAKE_COMMAND} -E env "PATH=${TOLMAK_NODE_DIR}:$ENV{PATH}")
  file(GLOB_RECURSE _ui_inputs CONFIGURE_DEPENDS
       ${TOLMAK_UI_DIR}/src/*.ts ${TOLMAK_UI_DIR}/src/*.tsx ${TOLMAK_UI_DIR}/src/*.css
       ${TOLMAK_UI_DIR}/src/*.json ${TOLMAK_UI_DIR}/src/*.svg ${TOLMAK_UI_DIR}/public/*)
  list(FILTER _ui_inputs EXCLUDE REGEX "\\.test\\.tsx?$")
  list(APPEND _ui_inputs ${TOLMAK_UI_DIR}/index.html ${TOLMAK_UI_DIR}/package.json
       ${TOLMAK_UI_DIR}/package-lock.json ${TOLMAK_UI_DIR}/vite.config.ts ${TOLMAK_UI_DIR}/tsconfig.json
       ${TOLMAK_UI_DIR}/scripts/embed_assets.py ${CMAKE_SOURCE_DIR}/scripts/pinned-node/package-lock.json)
  add_custom_command(
    OUTPUT ${TOLMAK_EMBEDDED_ASSETS_CPP}
    # node_modules comes from `npm ci` (scripts/test.sh and scripts/run.sh run it first).
    COMMAND ${_with_node} sh -c "[ -d node_modules ] || npm ci --no-audit --no-fund"
    COMMAND ${_with_node} ${TOLMAK_NPM} run build -- --outDir ${TOLMAK_UI_DIST} --emptyOutDir
    COMMAND ${Python3_EXECUTABLE} ${TOLMAK_UI_DIR}/scripts/embed_assets.py
            --dist ${TOLMAK_UI_DIST} --output ${TOLMAK_EMBEDDED_ASSETS_CPP}
    # The generator leaves an unchanged source untouched; the stamp keeps the rule satisfied.
    COMMAND ${CMAKE_COMMAND} -E touch ${TOLMAK_EMBEDDED_ASSETS_CPP}
    WORKING_DIRECTORY ${TOLMAK_UI_DIR}
    DEPENDS ${_ui_inputs}
    COMMENT "Building the web interface and embedding it"
    VERBATIM)
  add_library(tolmak_embedded_assets STATIC ${TOLMAK_EMBEDDED_ASSETS_CPP})
  target_include_directories(tolmak_embedded_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
else()
  message(WARNING "ui/ has no interface build yet; tolmak-local-gateway is not built")
endif()

# --- the program ---------------------------------------------------------------
# Everything but the entry point is one library, so test hosts run the very
# same start-up, window and dispatcher as the product.
file(GLOB_RECURSE _app_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/app/*.cpp)
list(FILTER _app_srcs EXCLUDE REGEX "/src/shell/app/main\\.cpp$")
if(_app_srcs AND TARGET tolmak_platform_desktop AND TARGET tolmak_embedded_assets)
  add_library(tolmak_shell_app STATIC ${_app_srcs})
  target_link_libraries(tolmak_shell_app PUBLIC tolmak_shell tolmak_platform_desktop tolmak_embedded_assets)
  add_executable(tolmak-local-gateway ${CMAKE_SOURCE_DIR}/src/shell/app/main.cpp)
  target_link_libraries(tolmak-local-gateway PRIVATE tolmak_shell_app)
endif()
