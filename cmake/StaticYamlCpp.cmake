# yaml-cpp goes into the plug-in as a static archive with hidden symbols, so
# that no controller needs its own copy. scripts/build-yaml-cpp.sh builds the
# archive from Debian's source package into a cache outside the source tree;
# this finds it there, for the target's architecture, and never falls back to
# a shared yaml-cpp.
set(_pmx_yaml_version 0.7.0+dfsg-8)
if(DEFINED ENV{PMX_DEPS_CACHE})
  set(_pmx_deps_cache "$ENV{PMX_DEPS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_pmx_deps_cache "$ENV{XDG_CACHE_HOME}/pmx4410tq")
else()
  set(_pmx_deps_cache "$ENV{HOME}/.cache/pmx4410tq")
endif()
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(_pmx_triplet ${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(_pmx_triplet ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
endif()
set(PMX_YAML_CPP_PREFIX "${_pmx_deps_cache}/yaml-cpp-${_pmx_yaml_version}/${_pmx_triplet}"
  CACHE PATH "Static yaml-cpp built by scripts/build-yaml-cpp.sh")

find_package(yaml-cpp 0.7.0 CONFIG QUIET
  PATHS "${PMX_YAML_CPP_PREFIX}" NO_DEFAULT_PATH)
if(NOT yaml-cpp_FOUND OR NOT TARGET yaml-cpp)
  message(FATAL_ERROR
    "No static yaml-cpp for ${_pmx_triplet} in ${PMX_YAML_CPP_PREFIX}.\n"
    "Build it with scripts/build-yaml-cpp.sh (scripts/install-deps.sh and "
    "scripts/install-cross-deps.sh run it), or point PMX_YAML_CPP_PREFIX at one.")
endif()
get_target_property(_pmx_yaml_type yaml-cpp TYPE)
if(NOT _pmx_yaml_type STREQUAL "STATIC_LIBRARY")
  message(FATAL_ERROR "yaml-cpp in ${PMX_YAML_CPP_PREFIX} is a ${_pmx_yaml_type}, not a static archive")
endif()
message(STATUS "Static yaml-cpp: ${PMX_YAML_CPP_PREFIX}")
