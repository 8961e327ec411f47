# Fails when a source above the platform layer includes a system (POSIX, Linux)
# or Asio header, or one of the platform layer's internal headers: such code
# goes through the platform layer's own headers instead.
#
#   cmake -DSOURCE_DIR=<repository> -P platform_boundary.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# The folders above the platform layer (tests and benchmarks may use the system
# directly).
set(layers zvn http_servers sources Wendle_html_server)

# Headers a file above the layer may include: the C++ standard library and the
# libraries the project builds on (OpenSSL, zlib, cJSON, http_parser).
set(standard
  algorithm any array atomic barrier bit bitset cassert cctype cerrno cfloat charconv
  chrono cinttypes climits clocale cmath codecvt compare complex concepts
  condition_variable coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib
  cstring ctime cuchar cwchar cwctype deque exception execution filesystem format
  forward_list fstream functional future initializer_list iomanip ios iosfwd iostream
  istream iterator latch limits list locale map memory memory_resource mutex new numbers
  numeric optional ostream queue random ranges ratio regex scoped_allocator semaphore set
  shared_mutex source_location span sstream stack stdexcept stop_token streambuf string
  string_view syncstream system_error thread tuple type_traits typeindex typeinfo
  unordered_map unordered_set utility valarray variant vector version
  zlib.h http_parser.h)
set(library_prefixes "openssl/" "cjson/")

set(failures "")
foreach(layer ${layers})
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.hpp
       ${SOURCE_DIR}/${layer}/*.c ${SOURCE_DIR}/${layer}/*.cpp)
  foreach(f ${files})
    file(STRINGS ${SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${includes})
      if(line MATCHES "\"platform/internal/")
        list(APPEND failures "${f}: ${line}")
        continue()
      endif()
      if(NOT line MATCHES "<([^>]+)>")
        continue()
      endif()
      set(header "${CMAKE_MATCH_1}")
      if(header IN_LIST standard)
        continue()
      endif()
      set(library FALSE)
      foreach(prefix ${library_prefixes})
        string(FIND "${header}" "${prefix}" at)
        if(at EQUAL 0)
          set(library TRUE)
        endif()
      endforeach()
      if(NOT library)
        list(APPEND failures "${f}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Headers of the system or of the platform layer's inside above "
                      "platform/ (use the platform layer's headers):\n  ${text}")
endif()
message(STATUS "Above platform/: no system, Asio or internal platform header.")
