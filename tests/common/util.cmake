vo_test_program(NAME log_event_child SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_event_child.cpp
                LIBS vo_util)
vo_gtest(NAME common_util_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_test.cpp
         LIBS vo_util LABELS tsan)
add_dependencies(common_util_test log_event_child)
vo_gtest(NAME common_krv_mutex_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/krv_mutex_test.cpp
         LIBS vo_util LABELS tsan TIMEOUT 120)
add_dependencies(common_krv_mutex_test named_object_child)
