# The companion_client program: included by testing/tools and, in a build without the tests,
# by bench, so that its binary lands in the including directory either way.
set(TQ_COMPANION_CLIENT_DIR ${CMAKE_CURRENT_LIST_DIR})
add_executable(companion_client
  ${TQ_COMPANION_CLIENT_DIR}/main.cpp
  ${TQ_COMPANION_CLIENT_DIR}/output.cpp
  ${TQ_COMPANION_CLIENT_DIR}/helpers.cpp
  ${TQ_COMPANION_CLIENT_DIR}/options.cpp
  ${TQ_COMPANION_CLIENT_DIR}/state.cpp
  ${TQ_COMPANION_CLIENT_DIR}/link.cpp
  ${TQ_COMPANION_CLIENT_DIR}/source.cpp
  ${TQ_COMPANION_CLIENT_DIR}/phone.cpp
  ${TQ_COMPANION_CLIENT_DIR}/modes.cpp
  ${TQ_COMPANION_CLIENT_DIR}/load.cpp
)
target_link_libraries(companion_client PRIVATE proto_messages OpenSSL::SSL OpenSSL::Crypto Boost::headers
  Threads::Threads nlohmann_json::nlohmann_json)
