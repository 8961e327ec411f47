vo_gtest(NAME platform_sync_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp
         LIBS vo_platform LABELS tsan)
vo_gtest(NAME platform_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
         LIBS vo_platform)
