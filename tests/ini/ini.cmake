vo_gtest(NAME ini_document_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ini_test.cpp LIBS vo_ini)
