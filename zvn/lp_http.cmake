# HTTP layer of the protocol chain: connection events, routing, the message
# writer, static files and error pages, CORS preflights and sliced uploads, and
# the WebSocket side (handshakes, frames); the file sender, the upload sink and
# the WebSocket codec that the layer owns.
target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lp_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lp_http_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lp_http_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lp_http_websocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_file_sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_upload_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_codec.cpp)
