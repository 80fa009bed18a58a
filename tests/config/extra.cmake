# The API-key round trip against a real Secret Service (gnome-keyring in a
# private D-Bus session); skipped (77) only when the daemon cannot start.
add_executable(config_keyring_integration ${CMAKE_CURRENT_LIST_DIR}/integration/keyring_integration.cpp)
target_link_libraries(config_keyring_integration PRIVATE tolmak_config)
add_test(NAME config.keyring_integration
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/integration/run_keyring_integration.sh $<TARGET_FILE:config_keyring_integration>)
set_tests_properties(config.keyring_integration PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
