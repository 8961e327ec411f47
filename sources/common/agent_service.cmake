# The fingerprint agent's service object and listener: they make FingerprintCtx,
# so they build above vo_fingerprint (library vo_agent, declared with the program).
target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vantrel_orvask_svc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KRVContextManager.cpp)
