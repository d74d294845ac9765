# What `cmake --install` puts in place, and the Debian packages that
# scripts/package.sh makes of it with CPack.
#
# Component quillsum: the tool and its guide. Component stand_in: the platform
# stand-in (see src/stand_in), when it is built; it is a package of its own,
# left out of a plain install, so that a production host never gets it by
# accident.

# The README's links into docs/ still work in the installed copy. The folder
# is globbed at install time, so a new guide needs no change here. The .yml
# files are the alerting rules the guide offers for supervised runs. (The
# programs themselves, quillsum and quillsum-supervise, are installed by
# their folders' CMakeLists.txt.)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT quillsum)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT quillsum
        FILES_MATCHING PATTERN "*.md" PATTERN "*.yml")
# The table's definition, which the guide links to.
install(FILES ${PROJECT_SOURCE_DIR}/sql/t_firmware.sql
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/sql COMPONENT quillsum)
# The benchmark results that the README and the guide cite: every
# benchmark's, found when the build is configured, as the package check
# expects them.
file(GLOB QUILLSUM_BENCH_RESULTS RELATIVE ${PROJECT_SOURCE_DIR}/bench
     ${PROJECT_SOURCE_DIR}/bench/*/RESULTS.md)
foreach(results IN LISTS QUILLSUM_BENCH_RESULTS)
  get_filename_component(bench ${results} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/bench/${results}
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench/${bench}
          COMPONENT quillsum)
endforeach()
# Scheduling examples (systemd units, cron wrapper and line, logrotate, the
# environment-file template, Containerfile, Kubernetes CronJob): documents
# to copy from, so installed without the executable bit and never enabled.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/examples/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT quillsum
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# quillsum(1), whose OPTIONS section is the usage listing the built tool
# prints, and the Debian changelog; both compressed as Debian wants them.
set(QUILLSUM_MANPAGE ${PROJECT_BINARY_DIR}/quillsum.1.gz)
add_custom_command(OUTPUT ${QUILLSUM_MANPAGE}
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/manpage.sh
          $<TARGET_FILE:quillsum> ${PROJECT_SOURCE_DIR}/packaging/quillsum.1.in
          ${PROJECT_VERSION} ${QUILLSUM_MANPAGE}
  DEPENDS quillsum ${PROJECT_SOURCE_DIR}/packaging/quillsum.1.in
          ${PROJECT_SOURCE_DIR}/scripts/manpage.sh
  VERBATIM)
# quillsum_gzip(SOURCE OUTPUT): OUTPUT is SOURCE compressed, without a time
# stamp in the gzip header so that packages build reproducibly.
function(quillsum_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${source} ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
set(QUILLSUM_CHANGELOG ${PROJECT_BINARY_DIR}/changelog.gz)
quillsum_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog
              ${QUILLSUM_CHANGELOG})
set(QUILLSUM_PACKAGE_DOCS ${QUILLSUM_MANPAGE} ${QUILLSUM_CHANGELOG})
install(FILES ${QUILLSUM_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT quillsum)
# The supervisor's page the same way, once it is part of the build.
if(TARGET quillsum-supervise)
  set(manpage ${PROJECT_BINARY_DIR}/quillsum-supervise.1.gz)
  add_custom_command(OUTPUT ${manpage}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/manpage.sh
            $<TARGET_FILE:quillsum-supervise>
            ${PROJECT_SOURCE_DIR}/packaging/quillsum-supervise.1.in
            ${PROJECT_VERSION} ${manpage}
    DEPENDS quillsum-supervise
            ${PROJECT_SOURCE_DIR}/packaging/quillsum-supervise.1.in
            ${PROJECT_SOURCE_DIR}/scripts/manpage.sh
    VERBATIM)
  list(APPEND QUILLSUM_PACKAGE_DOCS ${manpage})
  install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT quillsum)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
              ${QUILLSUM_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT quillsum)

# What a rehearsal needs besides the stand-in itself, so that it runs from
# the two packages alone: the throwaway MariaDB script (with the process
# helpers it sources) and the table's definition.
if(TARGET quillsum-stand-in)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/mariadb-throwaway.sh
          DESTINATION ${CMAKE_INSTALL_DATADIR}/quillsum-stand-in
          COMPONENT stand_in EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/scripts/processes.sh
                ${PROJECT_SOURCE_DIR}/sql/t_firmware.sql
          DESTINATION ${CMAKE_INSTALL_DATADIR}/quillsum-stand-in
          COMPONENT stand_in EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${QUILLSUM_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillsum-stand-in
          COMPONENT stand_in EXCLUDE_FROM_ALL)
  foreach(page quillsum-stand-in digest_rate)
    quillsum_gzip(${PROJECT_SOURCE_DIR}/packaging/${page}.1
                  ${PROJECT_BINARY_DIR}/${page}.1.gz)
    list(APPEND QUILLSUM_PACKAGE_DOCS ${PROJECT_BINARY_DIR}/${page}.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/${page}.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT stand_in EXCLUDE_FROM_ALL)
  endforeach()
endif()
add_custom_target(quillsum_package_docs ALL DEPENDS ${QUILLSUM_PACKAGE_DOCS})
# Independent of the umask of whoever installs or packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(QUILLSUM_MAINTAINER
    "quillsum maintainers <maintainers@users.noreply.c-seed-ce8725cb.example>"
    CACHE STRING "the Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillsum)
set(CPACK_PACKAGE_CONTACT "${QUILLSUM_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quillsum)
if(TARGET quillsum-stand-in)
  list(APPEND CPACK_COMPONENTS_ALL stand_in)
endif()
# <name>_<version>_<arch>.deb, the version being the project's.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends is worked out by dpkg-shlibdeps from the libraries each binary
# links, so it follows whatever the build machine's Debian provides.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Each description's first line is that package's summary. (project() has no
# DESCRIPTION because CPack would put it in front of both.)
set(CPACK_DEBIAN_QUILLSUM_PACKAGE_NAME quillsum)
set(CPACK_DEBIAN_QUILLSUM_PACKAGE_SECTION database)
set(CPACK_DEBIAN_QUILLSUM_DESCRIPTION
    "fills in missing file digests for firmware records
quillsum pages through the rows of zelkova_db.t_firmware that belong to one
owner and lack a digest, downloads each file from the file-storage
platform's signed HTTP(S) API, computes its MD5, SHA-1, SHA-256 and SHA-512
digests in a single streaming pass, and writes them back with an UPDATE that
applies only if the row is still exactly as it was read. quillsum-supervise
runs it unattended: a breaker for hopeless runs, Prometheus metrics and
distinct exit statuses.")

set(CPACK_DEBIAN_STAND_IN_PACKAGE_NAME quillsum-stand-in)
set(CPACK_DEBIAN_STAND_IN_PACKAGE_SECTION devel)
# The throwaway MariaDB script runs Debian's mariadbd and mariadb client; it
# never starts the packaged service.
set(CPACK_DEBIAN_STAND_IN_PACKAGE_SUGGESTS "quillsum, mariadb-server, mariadb-client")
set(CPACK_DEBIAN_STAND_IN_DESCRIPTION
    "stand-in for the file-storage platform, to rehearse quillsum runs
quillsum-stand-in serves the platform's three file-component endpoints from
a manifest file over HTTP or HTTPS, checks every request's signature, and
can inject faults per file. It lets an operator rehearse a quillsum run
against a copy of the table before touching production. Not for production
hosts.")

include(CPack)
