# The desktop program's tests. The pure pieces of the program's start-up are
# compiled into a unit test of their own; the window layer is tested in a
# real (virtual) display; the end-to-end driver runs the built program.
if(NOT TARGET tolmak-local-gateway)
  return()
endif()

set(_app ${CMAKE_SOURCE_DIR}/src/shell/app)

# Pure rules of the program: context, asset lookup, tray and window rules, bridge calls.
add_executable(test_desktop_app
  ${CMAKE_CURRENT_LIST_DIR}/app_context_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_rules_test.cpp
  ${_app}/application_context.cpp ${_app}/asset_lookup.cpp ${_app}/shell_rules.cpp ${_app}/bridge_call.cpp
  ${TOLMAK_PRIVATE_RUNTIME_DIR})
target_link_libraries(test_desktop_app PRIVATE tolmak_common tolmak_embedded_assets GTest::gtest GTest::gtest_main)
target_include_directories(test_desktop_app PRIVATE ${CMAKE_SOURCE_DIR}/src)
gtest_discover_tests(test_desktop_app DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# The window layer without a display: the single-instance guard, the bridge protocol.
add_executable(test_desktop_platform
  ${CMAKE_CURRENT_LIST_DIR}/single_instance_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_protocol_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/callback_guard_test.cpp
  ${TOLMAK_PRIVATE_RUNTIME_DIR})
target_link_libraries(test_desktop_platform PRIVATE tolmak_platform_desktop GTest::gtest GTest::gtest_main)
gtest_discover_tests(test_desktop_platform DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# The web view under the real policy, in a virtual display.
add_executable(test_desktop_web
  ${CMAKE_CURRENT_LIST_DIR}/web_policy_test.cpp
  ${_app}/application_context.cpp ${TOLMAK_PRIVATE_RUNTIME_DIR})
target_link_libraries(test_desktop_web PRIVATE tolmak_platform_desktop tolmak_embedded_assets
                      GTest::gtest GTest::gtest_main)
add_test(NAME desktop.web_policy
         COMMAND xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- $<TARGET_FILE:test_desktop_web>)
set_tests_properties(desktop.web_policy PROPERTIES TIMEOUT 120)

# tolmak-ui-host: the product's start-up and window with the window tests' hooks as options.
add_executable(tolmak-ui-host ${CMAKE_CURRENT_LIST_DIR}/tolmak_ui_host.cpp
               ${CMAKE_SOURCE_DIR}/tests/tools/supervision_seam.cpp
               ${CMAKE_SOURCE_DIR}/tests/tools/provisioning_seam.cpp)
target_link_libraries(tolmak-ui-host PRIVATE tolmak_shell_app)
target_include_directories(tolmak-ui-host PRIVATE ${CMAKE_SOURCE_DIR}/tests/tools)

# A quit request during the start-up probe: exit 0, the probe's child killed;
# the descriptor limit raised for the program and put back for the probe.
# The test host and the product both.
add_test(NAME desktop.signal_during_probe
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/startup_signal_test.sh
                 $<TARGET_FILE:tolmak-ui-host> $<TARGET_FILE:tolmak-local-gateway>)
set_tests_properties(desktop.signal_during_probe PROPERTIES TIMEOUT 60 RESOURCE_LOCK tolmak_fixed_ports)

# Test hooks live in test programs only: the product never names one.
add_test(NAME desktop.product_has_no_test_hooks
         COMMAND sh -c "! grep -a -o 'TOLMAK_TEST_[A-Z_]*' \"$1\"" sh $<TARGET_FILE:tolmak-local-gateway>)
# It only reads the product, but the lock check below cannot tell reading from running.
set_tests_properties(desktop.product_has_no_test_hooks PROPERTIES RESOURCE_LOCK tolmak_fixed_ports)

# End to end: the product's start-up in the test host, in Xvfb with a private session bus.
add_executable(x11-window-tool ${CMAKE_CURRENT_LIST_DIR}/x11_window_tool.cpp)
target_link_libraries(x11-window-tool PRIVATE PkgConfig::DESKTOP)
# The system interpreter: it has python3-gi (an interpreter from pyenv or a venv usually has not).
find_program(TOLMAK_SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TOLMAK_SYSTEM_PYTHON3)
  find_program(TOLMAK_SYSTEM_PYTHON3 NAMES python3 REQUIRED)
endif()
add_test(NAME desktop.end_to_end
         COMMAND dbus-run-session -- ${TOLMAK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/e2e_driver.py
                 --program $<TARGET_FILE:tolmak-ui-host> --tool $<TARGET_FILE:x11-window-tool>
                 --source ${CMAKE_SOURCE_DIR} --artefacts ${CMAKE_BINARY_DIR}/e2e)
set_tests_properties(desktop.end_to_end PROPERTIES TIMEOUT 300 RESOURCE_LOCK tolmak_fixed_ports)

# The main screen in the test host: real key commands over gnome-keyring, the
# chat against a fake runtime on 127.0.0.1:18081, PDF attachments.
add_test(NAME desktop.main_screen
         COMMAND dbus-run-session -- ${TOLMAK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/main_screen_driver.py
                 --program $<TARGET_FILE:tolmak-ui-host> --tool $<TARGET_FILE:x11-window-tool>
                 --fake-server $<TARGET_FILE:fake-llama-server>
                 --source ${CMAKE_SOURCE_DIR} --artefacts ${CMAKE_BINARY_DIR}/e2e-main)
set_tests_properties(desktop.main_screen PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_LOCK tolmak_fixed_ports)

# The programs whose watchdogs ask 127.0.0.1:18081 for its models from their
# start: every test handed one holds the fixed-ports lock, or it can overlap
# the tests that serve or count requests there.
add_test(NAME desktop.fixed_ports_lock
         COMMAND ${TOLMAK_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/fixed_ports_lock_test.py
                 ${CMAKE_CTEST_COMMAND} ${CMAKE_BINARY_DIR}
                 $<TARGET_FILE_NAME:tolmak-ui-host> $<TARGET_FILE_NAME:tolmak-local-gateway>)
set_tests_properties(desktop.fixed_ports_lock PROPERTIES TIMEOUT 60)
