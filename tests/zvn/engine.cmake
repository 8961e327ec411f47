# Network library engine: contexts, their pool, the context manager and the
# completion road over real TCP.
vo_gtest(NAME zvn_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 180)
# The engine's owner: the shutdown order with live connections, repeated stops.
vo_gtest(NAME zvn_engine_owner_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_owner_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 120)
