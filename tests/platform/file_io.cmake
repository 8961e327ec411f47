vo_gtest(NAME platform_file_io_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_io_test.cpp
         LIBS vo_platform)
