# The bound on the JSON texts a peer may make us build (counted before cJSON).
target_sources(${VO_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/json_prescan.cpp)
