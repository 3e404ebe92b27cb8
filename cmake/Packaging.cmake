# A Debian package of the installed programs: `cpack` in a build folder (or
# `cmake --build <folder> --target package`) writes it there.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tezorak2-demo")
set(CPACK_PACKAGE_VENDOR "TezoraK2 Demo developers")
set(CPACK_PACKAGE_CONTACT "TezoraK2 Demo developers <tezorak2-demo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Reads a three-phase electricity meter over TCP (desktop and terminal)")
set(CPACK_PACKAGE_DESCRIPTION
    "TezoraK2Demo reads the voltages, currents, power factors and energy registers of a
three-phase meter through its ASCII protocol over TCP and shows them in a window.
tezora-read does the same reading from a terminal (table, JSON Lines, CSV, packet
trace); tezora-sim is a simulated meter for trying both out.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps works out the library packages the programs need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
