target_sources(${VO_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/file_io.cpp)
