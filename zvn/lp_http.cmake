# HTTP layer of the protocol chain: connection events, routing, the message
# writer, static files and error pages, CORS preflights and sliced uploads.
target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lp_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lp_http_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lp_http_upload.cpp)
# Until the WebSocket side has its own fragment, the layer refuses upgrades.
if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/lp_http_websocket.cmake)
  target_sources(${VO_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/lp_http_no_websocket.cpp)
endif()
