# A Debian package of the installed programs: `cpack` in a build folder (or
# `cmake --build <folder> --target package`) writes it there. The "package"
# preset builds it hardened; scripts/package also runs lintian on it.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tezorak2-demo")
set(CPACK_PACKAGE_VENDOR "TezoraK2 Demo developers")
set(CPACK_PACKAGE_CONTACT "TezoraK2 Demo developers <tezorak2-demo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Reads three-phase electricity meters over TCP (desktop, terminal, daemon)")
# Debian wants the extended description's lines under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "TezoraK2Demo reads the voltages, currents, power factors and energy
registers of a three-phase meter through its ASCII protocol over TCP and
shows them in a window. tezora-read does the same reading from a terminal
(table, JSON Lines, CSV, packet trace). tezora-poll is a daemon that reads
a fleet of meters on a schedule, serves their values to Prometheus and keeps
a local history; tezora-sim is a simulated meter for trying them out.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps works out the library packages the programs need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# and the zones of tezora-poll report, which no library links in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata")
set(CPACK_STRIP_FILES ON)
# The daemon's configuration in /etc is the administrator's: an upgrade keeps
# their changes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)

# The package's documentation: its licence and its changelog, whose newest
# entry must name the version being packaged.
set(doc_dir share/doc/${CPACK_PACKAGE_NAME})
set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${changelog} newest LIMIT_COUNT 1)
set(package_version ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
if(NOT newest MATCHES "^${CPACK_PACKAGE_NAME} \\(${package_version}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not ${package_version}")
endif()
find_program(TEZORA_GZIP gzip REQUIRED)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
# gzip -n leaves out the name and time, so the same changelog gives the same bytes.
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E copy ${changelog} ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
  COMMAND ${TEZORA_GZIP} -9nf ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
  DEPENDS ${changelog}
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog_gz} DESTINATION ${doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION share/lintian/overrides RENAME ${CPACK_PACKAGE_NAME})

include(CPack)
