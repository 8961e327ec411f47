# The local IPC transport: shared regions, one-way channels and sockets.
target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/IpcSharedMemory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IpcSimplex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IpcSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IpcAsyncSocket.cpp)
