# The fingerprint agent as a black box with the real programs, and a helper
# program around its service object.
vo_test_program(NAME agent_stop_child SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_stop_child.cpp
                LIBS vo_agent)
set_target_properties(agent_stop_child PROPERTIES BUILD_RPATH "$ORIGIN")
# The agent program with a short drain for a running command.
vo_test_program(NAME agent_quick_drain SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_quick_drain.cpp
                LIBS vo_agent)
set_target_properties(agent_quick_drain PROPERTIES BUILD_RPATH "$ORIGIN")
find_package(JPEG REQUIRED)
vo_gtest(NAME agent_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_test.cpp ${CMAKE_CURRENT_LIST_DIR}/jpeg_check.cpp
         LIBS vo_platform vo_reader_sim PkgConfig::CJSON JPEG::JPEG TIMEOUT 600)
add_dependencies(agent_test vantrel_orvask_nitgen vantrel_orvask_service vo_reader_sim
                 agent_stop_child)
# The agent's stop while a command runs, with the agent program whose drain is short.
vo_gtest(NAME agent_stop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_stop_test.cpp
         LIBS vo_platform vo_reader_sim LABELS tsan TIMEOUT 300)
add_dependencies(agent_stop_test vantrel_orvask_nitgen vantrel_orvask_service vo_reader_sim
                 agent_quick_drain)
