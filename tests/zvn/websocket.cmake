# The WebSocket side of the HTTP layer: the test server's echo against Python's
# websockets client and raw frames, and the client side against a websockets server.
vo_gtest(NAME zvn_websocket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cpp LIBS zvn LABELS tsan
         TIMEOUT 240)
add_dependencies(zvn_websocket_test lp_http_server)
# The WebSocket codec alone: frames written and read back, masks, fragments,
# control frames, refusals and limits.
vo_gtest(NAME zvn_websocket_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_codec_test.cpp
         LIBS zvn)
