# Network library engine: contexts and their pool, the context manager and the
# completion processing, the engine's owner (pools, managers and the shutdown
# order), and the engine's side of the protocol chain.
target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/context_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logical_protocols.cpp)
