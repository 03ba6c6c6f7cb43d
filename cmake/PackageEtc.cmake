# Run by cpack after the install rules filled its staging tree: adds the files that only the
# package installs (see Install.cmake): the conffile outside the prefix, and lintian's overrides,
# which mean nothing to an install under a prefix.
if(NOT CPACK_TEMPORARY_INSTALL_DIRECTORY OR NOT CPACK_TAPCAT_LOGROTATE_SOURCE
   OR NOT CPACK_TAPCAT_LINTIAN_OVERRIDES_SOURCE)
  message(FATAL_ERROR "PackageEtc.cmake runs from cpack only")
endif()
file(MAKE_DIRECTORY ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/logrotate.d)
configure_file(${CPACK_TAPCAT_LOGROTATE_SOURCE}
               ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/logrotate.d/tapcat COPYONLY)
file(CHMOD ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/logrotate.d/tapcat
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(overrides ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides)
file(MAKE_DIRECTORY ${overrides})
configure_file(${CPACK_TAPCAT_LINTIAN_OVERRIDES_SOURCE} ${overrides}/tapcat COPYONLY)
file(CHMOD ${overrides}/tapcat PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
