# The fingerprint agent's parameters and semaphore, in process.
vo_gtest(NAME common_krv_agent_parts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/krv_agent_parts_test.cpp
         LIBS vo_common vo_util)
