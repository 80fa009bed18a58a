# tolmak-invoke: the dispatcher driven from standard input (integration tests only).
add_executable(tolmak-invoke ${CMAKE_CURRENT_LIST_DIR}/tolmak_invoke.cpp ${CMAKE_CURRENT_LIST_DIR}/supervision_seam.cpp
               ${CMAKE_CURRENT_LIST_DIR}/provisioning_seam.cpp)
target_link_libraries(tolmak-invoke PRIVATE tolmak_shell)
add_test(NAME tolmak_invoke.machine_and_metadata
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tolmak_invoke_test.sh $<TARGET_FILE:tolmak-invoke> ${CMAKE_SOURCE_DIR})
add_test(NAME tolmak_invoke.configuration_commands
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tolmak_invoke_config_test.sh $<TARGET_FILE:tolmak-invoke> ${CMAKE_SOURCE_DIR})
set_tests_properties(tolmak_invoke.configuration_commands PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
# Uses the fixed runtime port 127.0.0.1:18081 (nothing else may listen there).
add_test(NAME tolmak_invoke.acceptance
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tolmak_invoke_acceptance_test.sh $<TARGET_FILE:tolmak-invoke>
                 $<TARGET_FILE:fake-llama-server> ${CMAKE_SOURCE_DIR})
set_tests_properties(tolmak_invoke.acceptance PROPERTIES TIMEOUT 120 RESOURCE_LOCK tolmak_fixed_ports)
add_test(NAME tolmak_invoke.runtime_watchdog
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tolmak_invoke_runtime_watchdog_test.sh
                 $<TARGET_FILE:tolmak-invoke> $<TARGET_FILE:fake-llama-server> ${CMAKE_SOURCE_DIR})
set_tests_properties(tolmak_invoke.runtime_watchdog PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
add_test(NAME tolmak_invoke.supervision_seam
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tolmak_invoke_supervision_test.sh
                 $<TARGET_FILE:tolmak-invoke> $<TARGET_FILE:fake-llama-server>)
set_tests_properties(tolmak_invoke.supervision_seam PROPERTIES TIMEOUT 120)
add_test(NAME tolmak_invoke.provisioning_commands
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tolmak_invoke_provisioning_test.sh $<TARGET_FILE:tolmak-invoke>)
set_tests_properties(tolmak_invoke.provisioning_commands PROPERTIES TIMEOUT 120)
# The scripted HTTPS file server as a program (integration tests, benchmark).
add_executable(tolmak-test-https-server ${CMAKE_CURRENT_LIST_DIR}/tolmak_test_https_server.cpp)
target_link_libraries(tolmak-test-https-server PRIVATE tolmak_test_support tolmak_common)
add_test(NAME tolmak_test_https_server.program
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tolmak_test_https_server_test.sh $<TARGET_FILE:tolmak-test-https-server>)
set_tests_properties(tolmak_test_https_server.program PROPERTIES TIMEOUT 60)
# The gateway commands and watchdog on the fixed ports 127.0.0.1:18081 and :18082.
add_test(NAME tolmak_invoke.gateway_commands
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tolmak_invoke_gateway_test.sh
                 $<TARGET_FILE:tolmak-invoke> ${CMAKE_SOURCE_DIR} $<TARGET_FILE:fake-llama-server>)
set_tests_properties(tolmak_invoke.gateway_commands PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77
                     RESOURCE_LOCK tolmak_fixed_ports)
# First-run setup end to end: tolmak-invoke fetching from tolmak-test-https-server through the seam.
add_test(NAME tolmak_invoke.setup_end_to_end
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/setup_end_to_end_test.py
                 $<TARGET_FILE:tolmak-invoke> $<TARGET_FILE:tolmak-test-https-server> ${CMAKE_SOURCE_DIR})
set_tests_properties(tolmak_invoke.setup_end_to_end PROPERTIES TIMEOUT 300)
add_test(NAME tolmak_invoke.setup_end_to_end_cleanup
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/setup_end_to_end_cleanup_test.sh
                 ${CMAKE_CURRENT_LIST_DIR}/setup_end_to_end_test.py
                 $<TARGET_FILE:tolmak-invoke> $<TARGET_FILE:tolmak-test-https-server> ${CMAKE_SOURCE_DIR})
set_tests_properties(tolmak_invoke.setup_end_to_end_cleanup PROPERTIES TIMEOUT 90)
