# Cross-builds zelba for Linux on i686 with Debian's cross compiler and runs
# what it built under qemu-user, which finds the target's C library and
# loader under /usr/i686-linux-gnu.  The library path keeps the loader from
# taking the host's own 32-bit C library (libc6-i386 or libc6:i386, listed
# in its /etc/ld.so.cache), which is of another build than that loader:
# mixed, a program hangs as it creates a thread or forks.  The decoders'
# libraries come after it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
# The decoders' libraries are Debian's packages for the target, installed
# beside the build machine's own (liblzma-dev:ARCH and the like): their
# files lie under /usr/lib/i386-linux-gnu and /usr/include.
list(APPEND CMAKE_FIND_ROOT_PATH /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /usr/i686-linux-gnu
    -E LD_LIBRARY_PATH=/usr/i686-linux-gnu/lib:/usr/lib/i386-linux-gnu)
