target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zvn_helpers_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zvn_helpers_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zvn_helpers_socket.cpp)
