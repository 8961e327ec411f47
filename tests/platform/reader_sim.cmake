vo_gtest(NAME platform_reader_sim_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/reader_sim_test.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/reader_sim_program_test.cpp
         LIBS vo_reader_sim vo_platform ZLIB::ZLIB LABELS tsan TIMEOUT 180)
vo_test_program(NAME reader_sim_child SOURCES ${CMAKE_CURRENT_LIST_DIR}/reader_sim_child.cpp
                LIBS vo_reader_sim)
add_dependencies(platform_reader_sim_test reader_sim_child)
