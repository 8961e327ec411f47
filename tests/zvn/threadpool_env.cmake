vo_gtest(NAME zvn_threadpool_env_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/threadpool_env_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 120)
