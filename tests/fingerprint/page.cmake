# The reader console page (www/) driven in headless Chromium, with the real programs.
vo_gtest(NAME page_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_test.cpp
         LIBS vo_platform PkgConfig::CJSON TIMEOUT 600)
add_dependencies(page_test vantrel_orvask_nitgen vantrel_orvask_service vo_reader_sim)
