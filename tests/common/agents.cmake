vo_test_program(NAME vo_fake_agent SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_agent.cpp
                LIBS vo_util vo_ini)
vo_test_program(NAME vo_agents_service_child SOURCES ${CMAKE_CURRENT_LIST_DIR}/agents_service_child.cpp
                LIBS vo_common)
vo_gtest(NAME common_agents_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/agents_test.cpp
         LIBS vo_common LABELS tsan TIMEOUT 300)
add_dependencies(common_agents_test vo_fake_agent vo_agents_service_child)
