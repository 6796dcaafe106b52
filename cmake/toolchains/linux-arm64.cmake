# 64-bit ARM Linux, cross-compiled on x86-64 with Debian's g++-12-aarch64-linux-gnu
# and run under qemu-user.
#
# The compiler is the one installed, or else the one that
# scripts/unpack-arm64-toolchain.sh unpacked into build/toolchains: Debian's
# cross compilers cannot be installed beside g++-multilib, which parsum32 needs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PARSUM_ARM64_UNPACKED ${CMAKE_CURRENT_LIST_DIR}/../../build/toolchains/aarch64-linux-gnu)
find_program(PARSUM_ARM64_CXX NAMES aarch64-linux-gnu-g++-12 aarch64-linux-gnu-g++
             PATHS ${PARSUM_ARM64_UNPACKED}/usr/bin)
if(NOT PARSUM_ARM64_CXX)
  message(FATAL_ERROR "no g++ for aarch64: apt-get install g++-aarch64-linux-gnu, or run "
                      "scripts/unpack-arm64-toolchain.sh where g++-multilib is installed")
endif()
set(CMAKE_CXX_COMPILER ${PARSUM_ARM64_CXX})
# GoogleTest's project enables C as well.
string(REGEX REPLACE "g\\+\\+(-12)?$" "gcc\\1" PARSUM_ARM64_CC ${PARSUM_ARM64_CXX})
set(CMAKE_C_COMPILER ${PARSUM_ARM64_CC})

# The tests read the programs with the target's own binutils.
set(PARSUM_BINUTILS_PREFIX aarch64-linux-gnu-)

# The arm64 libraries beside that compiler: what the programs link against,
# and the root the emulator loads them from.
get_filename_component(PARSUM_ARM64_SYSROOT ${PARSUM_ARM64_CXX} DIRECTORY)
get_filename_component(PARSUM_ARM64_SYSROOT ${PARSUM_ARM64_SYSROOT}/../aarch64-linux-gnu ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${PARSUM_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The tests' programs run under the emulator; QEMU_CPU in their environment
# picks the emulated CPU.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L ${PARSUM_ARM64_SYSROOT})
