# The notifier: notifications, preview files and their delivery to the connection.
find_package(JPEG REQUIRED)
vo_gtest(NAME fingerprint_msg_test
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/fingerprint_msg_test.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/jpeg_check.cpp
         LIBS vo_fingerprint JPEG::JPEG PkgConfig::CJSON LABELS tsan TIMEOUT 180)
