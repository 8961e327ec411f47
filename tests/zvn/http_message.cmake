vo_gtest(NAME zvn_http_message_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_message_test.cpp
         LIBS zvn)
# The source letter of form field names is switched on by the environment,
# which the class reads once per process: a program of its own.
vo_gtest(NAME zvn_http_message_prefix_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_message_prefix_test.cpp LIBS zvn)
set_property(TEST zvn_http_message_prefix_test APPEND PROPERTY ENVIRONMENT
             "zvn_http_put_field_source=1")
