# The desktop program: GTK window with a WebKitGTK view, tray item over D-Bus,
# and the interface embedded at build time.
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 dbusmenu-glib-0.4 gio-unix-2.0)

file(GLOB_RECURSE _desktop_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/desktop/*.cpp)
if(_desktop_srcs)
  add_library(tolmak_platform_desktop STATIC ${_desktop_srcs})
  target_include_directories(tolmak_platform_desktop PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tolmak_platform_desktop PUBLIC tolmak_platform PkgConfig::DESKTOP)
endif()

file(GLOB_RECURSE _app_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/app/*.cpp)
if(_app_srcs AND TARGET tolmak_platform_desktop)
  add_executable(tolmak-local-gateway ${_app_srcs})
  target_link_libraries(tolmak-local-gateway PRIVATE tolmak_shell tolmak_platform_desktop)
endif()
