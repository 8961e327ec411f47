vo_gtest(NAME zvn_fifo_queue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fifo_queue_test.cpp
         LIBS zvn TIMEOUT 60)
