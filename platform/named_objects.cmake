target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/state_root.cpp
  ${CMAKE_CURRENT_LIST_DIR}/named_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eventlog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp)
# The event log writes its records with cJSON.
target_link_libraries(${VO_TARGET} PUBLIC PkgConfig::CJSON)
