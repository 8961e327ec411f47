vo_gtest(NAME platform_tcp_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_socket_test.cpp
         LIBS vo_platform LABELS tsan TIMEOUT 120)
