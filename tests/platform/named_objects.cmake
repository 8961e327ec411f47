vo_test_program(NAME named_object_child SOURCES ${CMAKE_CURRENT_LIST_DIR}/named_object_child.cpp
                LIBS vo_platform)
vo_gtest(NAME platform_named_objects_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/named_object_test.cpp
         LIBS vo_platform LABELS tsan TIMEOUT 120)
add_dependencies(platform_named_objects_test named_object_child)
vo_test_program(NAME state_root_child SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_root_child.cpp
                LIBS vo_platform)
vo_gtest(NAME platform_state_root_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_root_test.cpp
         LIBS vo_platform LABELS tsan TIMEOUT 120)
add_dependencies(platform_state_root_test state_root_child)
