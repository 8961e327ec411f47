# The device layer against the simulated reader library, in-process (its control interface
# is the simulator's own, so the test exists only while the simulator is the reader library).
if(VO_READER_LIBRARY STREQUAL "vo_reader_sim")
  find_package(JPEG REQUIRED)
  vo_gtest(NAME nitgen_test
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/nitgen_test.cpp ${CMAKE_CURRENT_LIST_DIR}/jpeg_check.cpp
           LIBS vo_fingerprint vo_reader_sim JPEG::JPEG PkgConfig::CJSON LABELS tsan TIMEOUT 180)
endif()
