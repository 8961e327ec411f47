# TLS layer of the protocol chain and its context, on OpenSSL.
target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zvn_ssl_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zvn_ssl_session.cpp)
target_link_libraries(${VO_TARGET} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
