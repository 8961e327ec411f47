# Named and unnamed semaphores and mutexes, and the mutex factory.
target_sources(${VO_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/IpcSemaphore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IpcMutex.cpp)
target_sources(${VO_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sys/IpcMutexFactory.cpp)
