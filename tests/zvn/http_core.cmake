vo_gtest(NAME zvn_lp_buffer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lp_buffer_test.cpp LIBS zvn)
vo_gtest(NAME zvn_http_fields_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_fields_test.cpp LIBS zvn)
vo_gtest(NAME zvn_http_parms_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_parms_test.cpp LIBS zvn
         LABELS tsan)
vo_gtest(NAME zvn_http_parser_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_parser_test.cpp LIBS zvn)
