vo_gtest(NAME codifier_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codifier_test.cpp
         LIBS vo_fingerprint ZLIB::ZLIB OpenSSL::Crypto)
find_package(JPEG REQUIRED)
vo_gtest(NAME jpegenc_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpegenc_test.cpp ${CMAKE_CURRENT_LIST_DIR}/jpeg_check.cpp
         LIBS jpegenc JPEG::JPEG)
