# Cross-builds zelba.exe with Debian's mingw-w64 (posix thread model, which
# GoogleTest needs) and runs what it built under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
# The decoders' libraries that Debian has no mingw-w64 package for are
# built by cmake/mingw-w64-libs.sh into a prefix of their own, named by
# ZELBA_WINDOWS_LIBS; zlib's is Debian's, in the root above.
set(ZELBA_WINDOWS_LIBS "" CACHE PATH "Prefix of the libraries cmake/mingw-w64-libs.sh built")
# CMake's checks read this file again in builds of their own, which must
# look in the same places.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELBA_WINDOWS_LIBS)
if(ZELBA_WINDOWS_LIBS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZELBA_WINDOWS_LIBS})
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${ZELBA_WINDOWS_LIBS}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
