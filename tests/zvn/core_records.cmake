# Network library core: locks, execution info and library log, pools, trace log.
vo_gtest(NAME zvn_ipc_lock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_lock_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 120)
vo_gtest(NAME zvn_execution_info_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/execution_info_test.cpp
         LIBS zvn TIMEOUT 120)
vo_gtest(NAME zvn_pools_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pools_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 180)
vo_test_program(NAME zvn_log_child SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_child.cpp LIBS zvn)
vo_gtest(NAME zvn_log_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_file_test.cpp
         LIBS zvn TIMEOUT 120)
add_dependencies(zvn_log_file_test zvn_log_child)
vo_gtest(NAME zvn_trace_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_test.cpp LIBS zvn TIMEOUT 120)
