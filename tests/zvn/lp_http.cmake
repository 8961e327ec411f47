vo_test_program(NAME lp_http_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/lp_http_server.cpp LIBS zvn)
vo_gtest(NAME zvn_lp_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lp_http_test.cpp LIBS zvn LABELS tsan
         TIMEOUT 240)
add_dependencies(zvn_lp_http_test lp_http_server)
vo_gtest(NAME zvn_lp_http_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lp_http_writer_test.cpp
         LIBS zvn)
# What connections may cost the layer: lifetimes, descriptors, memory.
vo_gtest(NAME zvn_lp_http_limits_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lp_http_limits_test.cpp
         LIBS zvn TIMEOUT 600)
add_dependencies(zvn_lp_http_limits_test lp_http_server)
# The file sender and the upload sink of the HTTP layer alone: compression,
# pieces and ranges; slices, refusals and the files created.
vo_gtest(NAME zvn_http_file_sender_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_file_sender_test.cpp
         LIBS zvn)
vo_gtest(NAME zvn_http_upload_sink_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_upload_sink_test.cpp
         LIBS zvn)
