# run.sh's guard against a second copy and a port taken by another program.
vo_gtest(NAME scripts_run_guard_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_guard_test.cpp
         LIBS vo_platform TIMEOUT 120)
