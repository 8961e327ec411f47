# The agent's connection protocol in one process: listener, simulated reader and a
# python3-websockets client (fp_ws_client.py).
find_package(JPEG REQUIRED)
vo_gtest(NAME fingerprint_ctx_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/fingerprint_ctx_test.cpp ${CMAKE_CURRENT_LIST_DIR}/jpeg_check.cpp
         LIBS vo_fingerprint ${VO_READER_LIBRARY} JPEG::JPEG PkgConfig::CJSON
         LABELS tsan TIMEOUT 300)
