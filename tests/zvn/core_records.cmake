# Network library core: locks, execution info and library log, pools, trace log.
vo_gtest(NAME zvn_ipc_lock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_lock_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 120)
