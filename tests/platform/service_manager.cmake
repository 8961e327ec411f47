vo_test_program(NAME scm_test_service SOURCES ${CMAKE_CURRENT_LIST_DIR}/scm_test_service.cpp
                LIBS vo_platform)
vo_gtest(NAME platform_service_manager_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_manager_test.cpp
         LIBS vo_platform LABELS tsan TIMEOUT 600)
add_dependencies(platform_service_manager_test scm_test_service)
