# The Debian package of the suite: `cpack -G DEB` in the build directory, or the `package` target.
# It holds what `cmake --install` puts in place (the tools, their manual pages, and the licence
# and changelog in share/doc/socket-tools), under /usr, with the binaries stripped.

set(TOOLS_PACKAGE_MAINTAINER "socket-tools maintainers <maintainers@socket-tools.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# /usr/share/doc/socket-tools: the licence as Debian's machine-readable copyright file and the
# changelog in Debian's format, both made from the repository's LICENSE and CHANGELOG.md.
set(debian_docs ${PROJECT_BINARY_DIR}/doc)
add_custom_command(OUTPUT ${debian_docs}/copyright ${debian_docs}/changelog.gz
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${debian_docs}
                   COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                           -DOUTPUT_DIR=${debian_docs} -DPACKAGE=${PROJECT_NAME}
                           -DVERSION=${PROJECT_VERSION} -DMAINTAINER=${TOOLS_PACKAGE_MAINTAINER}
                           -P ${PROJECT_SOURCE_DIR}/cmake/debian-docs.cmake
                   COMMAND ${GZIP_PROGRAM} -9nf ${debian_docs}/changelog
                   DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                           ${PROJECT_SOURCE_DIR}/cmake/debian-docs.cmake
                   VERBATIM)
add_custom_target(debian-docs ALL DEPENDS ${debian_docs}/copyright ${debian_docs}/changelog.gz)
install(FILES ${debian_docs}/copyright ${debian_docs}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
set_property(GLOBAL APPEND PROPERTY INSTALL_FOLDERS ${CMAKE_INSTALL_DOCDIR})

# A stripped install (`cmake --install --strip`, and the package) also drops the compilers'
# .comment section, which names only the compiler versions, as Debian's own stripping does.
get_property(tools GLOBAL PROPERTY TOOL_TARGETS)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(tool ${tools})
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${tool}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")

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
