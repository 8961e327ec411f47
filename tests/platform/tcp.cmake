vo_gtest(NAME platform_tcp_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_socket_test.cpp
         LIBS vo_platform LABELS tsan TIMEOUT 120)
vo_gtest(NAME platform_socket_owner_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_owner_test.cpp
         LIBS vo_platform TIMEOUT 120)
