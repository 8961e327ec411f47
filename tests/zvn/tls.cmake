# The TLS layer and its context: the context's settings and the layer's steps
# against an in-test OpenSSL peer, then the test server over TLS against curl,
# openssl s_client, a byte-by-byte proxy and a Python WebSocket server.
vo_gtest(NAME zvn_tls_context_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_context_test.cpp
         LIBS zvn OpenSSL::SSL)
vo_gtest(NAME zvn_tls_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_session_test.cpp
         LIBS zvn OpenSSL::SSL LABELS tsan TIMEOUT 180)
vo_gtest(NAME zvn_tls_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_http_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 300)
add_dependencies(zvn_tls_http_test lp_http_server)
