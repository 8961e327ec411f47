target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/LpBuffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpFields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpParms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpParserCommon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpParser.cpp)
