vo_gtest(NAME svc_parms_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/parms_test.cpp
         LIBS vo_service_program LABELS tsan TIMEOUT 120)
# The agent program that an update stops.
add_dependencies(svc_parms_test vo_fake_agent)
