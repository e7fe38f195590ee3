# Cross build for the controller (64-bit ARM Linux) with Debian's cross
# compiler and the arm64 libraries installed beside the native ones through
# multiarch (scripts/install-cross-deps.sh). Test programs run under qemu-user.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# No sysroot: arm64 libraries live in /usr/lib/aarch64-linux-gnu, arm64-only
# headers in /usr/include/aarch64-linux-gnu, and the headers in /usr/include
# are shared by every architecture. The cross compiler searches all of these.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# find_package and find_library look in lib/aarch64-linux-gnu under each
# prefix, so they pick up the arm64 package files, never the x86-64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Programs (pkg-config, the emulator, mbpoll) are the build machine's; the
# arm64 and native library trees are told apart by the architecture
# directory above, so libraries and packages need no root path.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must read the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# The build machine has no binfmt handler for AArch64, so ctest and
# gtest_discover_tests run the test programs through the emulator named here.
# The arm64 loader and C library come as one set from libc6:arm64 (multiarch);
# pointing qemu at the cross tool chain's tree with -L would pair that tree's
# loader with the multiarch C library, two different glibc builds. The -L form
# is kept for machines that have only the cross tool chain's libraries.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(PMX_QEMU_AARCH64 qemu-aarch64)
  if(NOT PMX_QEMU_AARCH64)
    message(FATAL_ERROR
      "qemu-aarch64 not found: run scripts/install-cross-deps.sh (package qemu-user)")
  endif()
  if(EXISTS /lib/ld-linux-aarch64.so.1)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${PMX_QEMU_AARCH64}")
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR "${PMX_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
  endif()
endif()
