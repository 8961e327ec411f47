# The JSON session server: the echo-session server in a child process, driven
# over real HTTP by raw sockets; its application-server connection against a
# python3-websockets fake agent; the session classes in-process.
vo_test_program(NAME json_echo_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_echo_server.cpp
                LIBS json_server)
vo_gtest(NAME json_protocol_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_protocol_test.cpp
         LIBS json_server vo_platform TIMEOUT 400)
add_dependencies(json_protocol_test json_echo_server)
vo_gtest(NAME json_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_session_test.cpp
         LIBS json_server vo_platform LABELS tsan TIMEOUT 240)
vo_gtest(NAME json_blocks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_blocks_test.cpp
         LIBS json_server LABELS tsan)
vo_gtest(NAME json_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_text_test.cpp
         LIBS json_server)
