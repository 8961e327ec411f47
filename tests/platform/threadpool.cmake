vo_gtest(NAME platform_threadpool_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/threadpool_test.cpp
         LIBS vo_platform vo_asio LABELS tsan TIMEOUT 300)
vo_gtest(NAME platform_timer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/timer_test.cpp
         LIBS vo_platform LABELS tsan TIMEOUT 120)
vo_gtest(NAME platform_wait_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wait_test.cpp
         LIBS vo_platform LABELS tsan TIMEOUT 120)
vo_gtest(NAME platform_striped_count_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/striped_count_test.cpp
         LIBS vo_platform LABELS tsan TIMEOUT 120)
