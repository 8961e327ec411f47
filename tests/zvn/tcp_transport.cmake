vo_gtest(NAME zvn_tcp_transport_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_transport_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 180)
