target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/service_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_manager_console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_manager_dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_manager_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_manager_signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_manager_sockets.cpp)
