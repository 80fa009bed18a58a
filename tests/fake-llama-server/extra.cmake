# fake-llama-server: the stand-in inference server of the tests.
file(GLOB _fake_llama_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(fake-llama-server ${_fake_llama_sources})
target_link_libraries(fake-llama-server PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
