# Read by cpack before it makes each package.  A Debian package takes its
# Depends from dpkg-shlibdeps, which CPack runs on the binaries that file
# finds; without either, CPack makes a package with no Depends at all, or
# stops with a message that names neither package.  So no package is made
# without both.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(ZELBA_FILE file)
  find_program(ZELBA_SHLIBDEPS dpkg-shlibdeps)
  if(NOT ZELBA_FILE OR NOT ZELBA_SHLIBDEPS)
    message(FATAL_ERROR "A Debian package needs file and dpkg-shlibdeps "
                        "(as root: apt-get install -y file dpkg-dev)")
  endif()
endif()
