vo_gtest(NAME codifier_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codifier_test.cpp
         LIBS vo_fingerprint ZLIB::ZLIB OpenSSL::Crypto)
