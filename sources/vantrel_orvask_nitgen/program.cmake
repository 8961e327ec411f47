# The fingerprint agent; it lands in <build>/bin. Its service object and listener
# (fragments agent*.cmake in sources/common) make the protocol's contexts, so
# they form a library of their own above vo_fingerprint.
vo_library(NAME vo_agent DIRS ${CMAKE_CURRENT_SOURCE_DIR}/common PATTERN "agent*.cmake"
           DEPS vo_fingerprint vo_common vo_service_frame)
add_executable(vantrel_orvask_nitgen ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vantrel_orvask_nitgen PRIVATE vo_agent Threads::Threads)
# The reader library (the simulated one by default) is found beside the program.
if(VO_READER_LIBRARY)
  target_link_libraries(vantrel_orvask_nitgen PRIVATE ${VO_READER_LIBRARY})
endif()
set_target_properties(vantrel_orvask_nitgen PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
