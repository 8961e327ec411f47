# The service frame's commands in process, against the service manager's test
# service: stop and uninstall racing with a service that stops on its own.
vo_gtest(NAME svc_frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
         LIBS vo_service_frame TIMEOUT 120)
add_dependencies(svc_frame_test scm_test_service)
