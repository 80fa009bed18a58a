# The interface's toolchain: the pinned Node under the build tree.
add_test(NAME toolchain.pinned_node
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/pinned_node_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(toolchain.pinned_node PROPERTIES TIMEOUT 120)
