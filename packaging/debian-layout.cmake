# Run by cpack after it has installed the package's files into its staging
# tree and before it makes the package: gives the Debian package what Debian's
# policy asks of it that `cmake --install` does not do. The licence becomes
# the machine-readable copyright file (one licence file, not two), the
# changelog is added, and the daemon loses the sections that only tell which
# compiler built it, as Debian's own packaging tools strip them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/${CPACK_SFXD_DOCDIR}")
if(NOT EXISTS "${doc}/LICENSE" OR NOT EXISTS "${root}/bin/sfxd")
  message(FATAL_ERROR "debian-layout: no staged installation under ${root}")
endif()

file(REMOVE "${doc}/LICENSE")
file(COPY_FILE "${CPACK_SFXD_COPYRIGHT}" "${doc}/copyright")
file(COPY_FILE "${CPACK_SFXD_CHANGELOG}" "${doc}/changelog.gz")
file(CHMOD "${doc}/copyright" "${doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

execute_process(COMMAND "${CPACK_SFXD_STRIP}" --remove-section=.comment --remove-section=.note "${root}/bin/sfxd"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "debian-layout: strip ${root}/bin/sfxd: ${failed}")
endif()
