# The gateway tests build key stores with the configuration tests' doubles.
target_sources(test_gateway PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../config/support/config_fixture.cpp)
target_include_directories(test_gateway PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
