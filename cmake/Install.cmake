# Installation layout and the Debian package.
#
#   bin/tapcat                              (installed by src/main)
#   share/man/man1/tapcat.1                 the manual page
#   share/tapcat/*.proto                    the message schemas
#   lib/systemd/system/tapcat@.service      the listening service, one instance per address
#   share/doc/tapcat/                       README, the docs, and examples/ (logrotate file,
#                                           a copy of the unit, the sample stream)
#
# `cmake --install <build> --prefix <dir>` (make install) and `cpack -G DEB` (make package) both
# use these rules. The unit finds tapcat through systemd's fixed search path, which covers both
# /usr/bin (the package) and /usr/local/bin (make install with the default prefix).
include(GNUInstallDirs)

set(TAPCAT_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tapcat)

install(FILES ${PROJECT_SOURCE_DIR}/man/tapcat.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

file(GLOB TAPCAT_SCHEMAS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/schema/*.proto)
install(FILES ${TAPCAT_SCHEMAS} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/tapcat)

# lib/systemd/system, not the multiarch libdir: systemd looks only there.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tapcat@.service DESTINATION lib/systemd/system)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TAPCAT_DOCDIR})
file(GLOB TAPCAT_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${TAPCAT_DOCS} DESTINATION ${TAPCAT_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tapcat.logrotate
              ${PROJECT_SOURCE_DIR}/packaging/tapcat@.service
        DESTINATION ${TAPCAT_DOCDIR}/examples)
if(EXISTS ${PROJECT_SOURCE_DIR}/examples/sample.tapcat)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/sample.tapcat DESTINATION ${TAPCAT_DOCDIR}/examples)
endif()

# Debian package: `cd build/release && cpack -G DEB`.
# cpack would otherwise build every target (tests and benchmarks included) before packaging;
# the Makefile's install and package targets build first, and so does whoever runs ctest.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tapcat)
set(CPACK_PACKAGE_VENDOR "tapcat developers")
set(CPACK_PACKAGE_CONTACT "tapcat developers <tapcat@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert DNS query and response logs (framed protobuf) to JSON")
set(CPACK_PACKAGE_DESCRIPTION
    "tapcat reads streams of length-prefixed protocol-buffer DNS log messages and\n"
    "writes one JSON document per message. It works as a filter on standard input,\n"
    "as a TCP sink that merges many live streams, or as a recorder of those streams\n"
    "in their own format.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
find_program(TAPCAT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TAPCAT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jq, logrotate")
include(CPack)
