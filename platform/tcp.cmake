target_sources(${VO_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tcp_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_address.cpp ${CMAKE_CURRENT_LIST_DIR}/socket_owner.cpp)
