vo_gtest(NAME svc_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
         LIBS vo_platform PkgConfig::CJSON TIMEOUT 400)
# The program under test and the program agent that it starts.
add_dependencies(svc_session_test vantrel_orvask_service vo_fake_agent)
