# Windows console programs cross-compiled with Debian's mingw-w64, the
# POSIX-threads flavour, which ships libgomp. PARSUM_MINGW_ARCH (x86_64 or
# i686, set by the preset) names the target.
if(NOT PARSUM_MINGW_ARCH MATCHES "^(x86_64|i686)$")
  message(FATAL_ERROR "PARSUM_MINGW_ARCH must be x86_64 or i686, not '${PARSUM_MINGW_ARCH}'")
endif()
# CMake's own test builds read this file again; they need the target too.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PARSUM_MINGW_ARCH)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${PARSUM_MINGW_ARCH})
set(PARSUM_MINGW_TRIPLE ${PARSUM_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${PARSUM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PARSUM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PARSUM_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PARSUM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
