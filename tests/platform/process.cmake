vo_test_program(NAME process_test_child SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test_child.cpp)
vo_gtest(NAME platform_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
         LIBS vo_platform LABELS tsan)
add_dependencies(platform_process_test process_test_child)
