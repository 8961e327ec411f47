# Open files and files by path.
vo_gtest(NAME platform_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp
         LIBS vo_platform)
