# The ownership and capability tests run the stand-in server.
add_dependencies(test_supervision fake-llama-server)
