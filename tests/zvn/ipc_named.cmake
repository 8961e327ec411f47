vo_test_program(NAME ipc_named_child SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_named_child.cpp LIBS zvn)
vo_gtest(NAME zvn_ipc_named_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_named_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 120)
add_dependencies(zvn_ipc_named_test ipc_named_child)
vo_test_program(NAME ipc_socket_child SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_socket_child.cpp LIBS zvn)
vo_gtest(NAME zvn_ipc_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_socket_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 120)
add_dependencies(zvn_ipc_socket_test ipc_socket_child)
vo_gtest(NAME zvn_ipc_transport_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_transport_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 120)
add_dependencies(zvn_ipc_transport_test lp_http_server ipc_socket_child)
