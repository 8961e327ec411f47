# Protocol stack: the layer base of the protocol chain and the framing layer.
target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/logical_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lp_zorvan.cpp)
