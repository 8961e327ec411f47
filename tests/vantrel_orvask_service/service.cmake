# The service program run as a black box: command line, service lifecycle
# through the service manager, console mode.
vo_gtest(NAME svc_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp
         LIBS vo_service_program TIMEOUT 240)
add_dependencies(svc_service_test vantrel_orvask_service vo_fake_agent)
# The temporary-directory cleaner, in process.
vo_gtest(NAME svc_cleaner_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cleaner_test.cpp
         LIBS vo_service_program TIMEOUT 120)
# The service object in process: a server that fails to start.
vo_gtest(NAME svc_object_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/svc_object_test.cpp
         LIBS vo_service_program TIMEOUT 120)
