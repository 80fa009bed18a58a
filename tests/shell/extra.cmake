# The dispatcher tests build configuration services with the configuration tests' doubles.
target_sources(test_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../config/support/config_fixture.cpp)
