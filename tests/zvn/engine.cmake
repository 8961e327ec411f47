# Network library engine: contexts, their pool, the context manager and the
# completion road over real TCP.
vo_gtest(NAME zvn_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 180)
# The engine's owner: the shutdown order with live connections, repeated stops.
vo_gtest(NAME zvn_engine_owner_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_owner_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 120)
# The engine stopped and started again and again under live traffic (the test
# HTTP server's restarts); VO_ENGINE_STRESS_SECONDS sets its length (20 s here;
# run the program itself for a long run, past this timeout).
vo_gtest(NAME zvn_engine_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_stress_test.cpp
         LIBS zvn LABELS tsan TIMEOUT 180)
add_dependencies(zvn_engine_stress_test lp_http_server)
