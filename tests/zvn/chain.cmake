# Protocol chain and framing layer.
vo_gtest(NAME zvn_chain_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chain_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 180)
vo_gtest(NAME zvn_lp_zorvan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lp_zorvan_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 180)
# The framing echo over real TCP, once the TCP transport is part of the tree.
if(EXISTS ${PROJECT_SOURCE_DIR}/zvn/sys/tcp_transport.cmake)
  vo_gtest(NAME zvn_lp_zorvan_echo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lp_zorvan_echo_test.cpp
           LIBS zvn LABELS tsan TIMEOUT 180)
endif()
