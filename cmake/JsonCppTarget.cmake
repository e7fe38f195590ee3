# jsoncpp stays shared: its values cross between the host and the plug-in.
# jsoncpp 1.9.5 (Debian 12) exports JsonCpp::JsonCpp; 1.9.4 (Debian 11) only
# jsoncpp_lib. Give every build the one name.
find_package(jsoncpp CONFIG REQUIRED)
if(NOT TARGET JsonCpp::JsonCpp)
  if(TARGET jsoncpp_lib)
    add_library(JsonCpp::JsonCpp INTERFACE IMPORTED)
    set_target_properties(JsonCpp::JsonCpp PROPERTIES INTERFACE_LINK_LIBRARIES jsoncpp_lib)
  else()
    message(FATAL_ERROR "jsoncpp's CMake package names neither JsonCpp::JsonCpp nor jsoncpp_lib")
  endif()
endif()
