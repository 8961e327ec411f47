# TCP transport of the engine: listener and accept loop, connect, receive, send
# and the completion road of every TCP socket.
target_sources(${VO_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/wsa_socket_functions.cpp)
