# The device layer and the reader library it calls: the simulator by default, or
# the library that the cache variable VO_READER_LIBRARY names (platform/reader_sim).
target_sources(${VO_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Nitgen.cpp)
target_link_libraries(${VO_TARGET} PUBLIC ${VO_READER_LIBRARY})
