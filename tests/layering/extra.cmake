# Layers point down only: a file never includes a header of a higher layer.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME layering.includes
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_includes.py ${CMAKE_SOURCE_DIR}/src)
