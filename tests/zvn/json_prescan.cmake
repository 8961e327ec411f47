vo_gtest(NAME zvn_json_prescan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_prescan_test.cpp
         LIBS zvn)
