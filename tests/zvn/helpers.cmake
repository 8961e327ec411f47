vo_gtest(NAME zvn_helpers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zvn_helpers_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 120)
