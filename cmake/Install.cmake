# Installation layout and the Debian package.
#
#   bin/tapcat                              (installed by src/main)
#   share/man/man1/tapcat.1.gz              the manual page
#   share/tapcat/*.proto                    the message schemas
#   share/tapcat/tapcat.jq                  the jq module: names for the enumerations, addresses
#   lib/systemd/system/tapcat@.service      the listening service, one instance per address
#   lib/systemd/system/tapcat@.socket       its listening socket, held across restarts
#   lib/systemd/system/tapcat-svlogd@.service
#                                           the same sink, its files rotated by svlogd without
#                                           loss (in place of logrotate's copytruncate)
#   lib/systemd/system/tapcat-store@.service, tapcat-store-load@.service, tapcat-store-load@.path
#                                           the sink into ClickHouse: through a spool of its own
#                                           (perl) into closed files, which the loader inserts
#                                           and then removes
#   libexec/tapcat/tapcat-store-sink, tapcat-store-load, tapcat-svlogd-sink
#                                           the commands of those units
#   share/tapcat/tapcat-store.sql           the ClickHouse tables that the loader fills
#   share/doc/tapcat/                       README, the docs, copyright, changelog.gz, and
#                                           examples/ (logrotate file, a copy of the unit, the
#                                           sample stream)
#   /etc/logrotate.d/tapcat                 the package only (a conffile): rotation of the
#                                           service's files
#   share/lintian/overrides/tapcat          the package only: a tag of lintian's that does not
#                                           apply, and why
#
# `cmake --install <build> --prefix <dir>` (make install) and `cpack -G DEB` (make package) both
# use these rules; the target tapcat_dist builds the files that they install besides the
# program. The unit finds tapcat through systemd's fixed search path, which covers both
# /usr/bin (the package) and /usr/local/bin (make install with the default prefix); the store
# and svlogd units look for their commands in /usr/local/libexec/tapcat and /usr/libexec/tapcat
# alike.
include(GNUInstallDirs)

set(TAPCAT_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tapcat)
set(TAPCAT_MAINTAINER "tapcat developers <tapcat@example.org>")

# Compressed with -n (no name, no time stamp), so that the same page gives the same bytes.
set(TAPCAT_MAN_GZ ${PROJECT_BINARY_DIR}/dist/tapcat.1.gz)
add_custom_command(OUTPUT ${TAPCAT_MAN_GZ}
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/man/tapcat.1 > ${TAPCAT_MAN_GZ}
                   DEPENDS ${PROJECT_SOURCE_DIR}/man/tapcat.1 VERBATIM)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/dist/changelog
               @ONLY)
set(TAPCAT_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/dist/changelog.gz)
add_custom_command(OUTPUT ${TAPCAT_CHANGELOG_GZ}
                   COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/dist/changelog > ${TAPCAT_CHANGELOG_GZ}
                   DEPENDS ${PROJECT_BINARY_DIR}/dist/changelog VERBATIM)
add_custom_target(tapcat_dist ALL DEPENDS ${TAPCAT_MAN_GZ} ${TAPCAT_CHANGELOG_GZ})

install(FILES ${TAPCAT_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

file(GLOB TAPCAT_SCHEMAS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/schema/*.proto)
install(FILES ${TAPCAT_SCHEMAS} ${PROJECT_SOURCE_DIR}/packaging/tapcat.jq
              ${PROJECT_SOURCE_DIR}/packaging/tapcat-store.sql
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/tapcat)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/tapcat-store-sink
                 ${PROJECT_SOURCE_DIR}/packaging/tapcat-store-load
                 ${PROJECT_SOURCE_DIR}/packaging/tapcat-svlogd-sink
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tapcat)

# lib/systemd/system, not the multiarch libdir: systemd looks only there.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tapcat@.service ${PROJECT_SOURCE_DIR}/packaging/tapcat@.socket
              ${PROJECT_SOURCE_DIR}/packaging/tapcat-svlogd@.service
              ${PROJECT_SOURCE_DIR}/packaging/tapcat-store@.service
              ${PROJECT_SOURCE_DIR}/packaging/tapcat-store-load@.service
              ${PROJECT_SOURCE_DIR}/packaging/tapcat-store-load@.path
        DESTINATION lib/systemd/system)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${TAPCAT_CHANGELOG_GZ} DESTINATION ${TAPCAT_DOCDIR})
file(GLOB TAPCAT_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${TAPCAT_DOCS} DESTINATION ${TAPCAT_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tapcat.logrotate
              ${PROJECT_SOURCE_DIR}/packaging/tapcat@.service
              ${PROJECT_SOURCE_DIR}/examples/sample.tapcat
        DESTINATION ${TAPCAT_DOCDIR}/examples)

# Debian package: `cd build/deb && cpack -G DEB` (make package; preset deb, the release build with
# stack canaries, cmake/Hardening.cmake).
# cpack would otherwise build every target (tests and benchmarks included) before packaging;
# the Makefile's install and package targets build first, and so does whoever runs ctest.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tapcat)
set(CPACK_PACKAGE_VENDOR "tapcat developers")
set(CPACK_PACKAGE_CONTACT "${TAPCAT_MAINTAINER}")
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
# runit for svlogd (tapcat-svlogd@.service) and clickhouse-client for the store units
# (tapcat-store@.service), whose spool needs only perl-base.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jq, logrotate, runit, clickhouse-client")
# The package alone carries /etc/logrotate.d/tapcat, as a conffile: an install under a prefix
# must not write to /etc, so the file is put in place in cpack's staging tree, after the
# install rules ran; so is lintian's overrides file, which only lintian reads, in a package.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageEtc.cmake)
set(CPACK_TAPCAT_LOGROTATE_SOURCE ${PROJECT_SOURCE_DIR}/packaging/tapcat.logrotate)
set(CPACK_TAPCAT_LINTIAN_OVERRIDES_SOURCE ${PROJECT_SOURCE_DIR}/packaging/tapcat.lintian-overrides)
file(WRITE ${PROJECT_BINARY_DIR}/dist/conffiles "/etc/logrotate.d/tapcat\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/dist/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
