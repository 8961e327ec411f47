# Network library core: locks, execution info and the library log, message and
# handle pools, trace log.
target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zvn_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ExecutionInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IpcLock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/super_context.cpp)
