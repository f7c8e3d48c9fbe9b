# Cross-builds zelba.exe with Debian's mingw-w64 (posix thread model, which
# GoogleTest needs) and runs what it built under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
# The decoders' libraries, which tests/windows_libraries.sh builds into a
# folder of their own, named by ZELBA_MINGW_LIBRARIES.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELBA_MINGW_LIBRARIES)
if(ZELBA_MINGW_LIBRARIES)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZELBA_MINGW_LIBRARIES})
  set(ENV{PKG_CONFIG_LIBDIR} ${ZELBA_MINGW_LIBRARIES}/lib/pkgconfig)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
