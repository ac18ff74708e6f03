# The Debian package of the suite: `cpack -G DEB` in the build directory, or the `package` target.
# It holds what `cmake --install` puts in place (the tools and their manual pages), under /usr.

set(TOOLS_PACKAGE_MAINTAINER "socket-tools maintainers <maintainers@socket-tools.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOOLS_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small IPv4 tools that talk through BSD sockets")
set(CPACK_PACKAGE_DESCRIPTION "\
Ten command-line tools for learning and probing IPv4 networks from a shell.
hostquery looks up addresses; linecast, linecatch, numcast, numcatch and
multicatch carry lines and integers in UDP datagrams; tallytalk talks to
tallyone, tallyspawn and tallymux, three TCP servers that answer every chunk
they receive with its byte count.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOOLS_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The tools need only the C and C++ runtime libraries: dpkg-shlibdeps names them with their
# versions when it is there (package dpkg-dev); otherwise they are stated by hand.
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

include(CPack)
