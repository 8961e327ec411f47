target_sources(${VO_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/json_session.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/json_context.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/json_blocks.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp)
