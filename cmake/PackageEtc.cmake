# Run by cpack after the install rules filled its staging tree: adds the files that only the
# package installs outside the prefix (see Install.cmake).
if(NOT CPACK_TEMPORARY_INSTALL_DIRECTORY OR NOT CPACK_TAPCAT_LOGROTATE_SOURCE)
  message(FATAL_ERROR "PackageEtc.cmake runs from cpack only")
endif()
file(MAKE_DIRECTORY ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/logrotate.d)
configure_file(${CPACK_TAPCAT_LOGROTATE_SOURCE}
               ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/logrotate.d/tapcat COPYONLY)
file(CHMOD ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/logrotate.d/tapcat
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
