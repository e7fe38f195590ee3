# Read by cpack before each generator. A Debian package names a real
# maintainer, which only the one who builds it can give.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
  message(FATAL_ERROR "the Debian package needs a maintainer: configure with "
                      "-DPMX_PACKAGE_MAINTAINER=\"Name <address>\"")
endif()
