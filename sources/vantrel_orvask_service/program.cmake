# The service program; it lands in <build>/bin.
add_executable(vantrel_orvask_service ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vantrel_orvask_service PRIVATE vo_service_program Threads::Threads)
