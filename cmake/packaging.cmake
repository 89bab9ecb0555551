# The Debian package: `cpack -G DEB` in a build tree (scripts/package.sh
# builds one for release). Its runtime dependencies are read off the binary
# by dpkg-shlibdeps (Debian: dpkg-dev); the emoji font is not linked but
# draws the status texts.
set(KORVANE_PACKAGE_MAINTAINER "Korvane developers <korvane@users.noreply.github.com>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

# The package's version names the Debian release it is built on
# (0.1.0~deb12u1, 0.1.0~deb13u1): each release's package depends on that
# release's libraries, so both can sit in one repository, and the later
# release's sorts higher for an upgrade. Elsewhere (testing, other systems)
# it is the program's version.
set(korvane_package_version ${PROJECT_VERSION})
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release korvane_os_id REGEX "^ID=")
  file(STRINGS /etc/os-release korvane_os_version REGEX "^VERSION_ID=")
  string(REGEX REPLACE "^VERSION_ID=\"?([0-9]+)\"?$" "\\1" korvane_os_version "${korvane_os_version}")
  if(korvane_os_id STREQUAL "ID=debian" AND korvane_os_version MATCHES "^[0-9]+$")
    set(korvane_package_version "${PROJECT_VERSION}~deb${korvane_os_version}u1")
  endif()
endif()
set(KORVANE_PACKAGE_VERSION "${korvane_package_version}" CACHE STRING "Version of the Debian package")

# What Debian asks of every package besides the program: the licence in the
# machine-readable copyright format, the changelog of a native package and a
# manual page, both compressed as dh_compress would (gzip -9n: no name, no
# time stamp).
if(UNIX AND NOT APPLE)
  include(GNUInstallDirs)
  set(korvane_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
  file(STRINGS ${korvane_changelog} korvane_changelog_top LIMIT_COUNT 1)
  if(NOT korvane_changelog_top MATCHES "^korvane \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog begins with '${korvane_changelog_top}', not with version "
      "${PROJECT_VERSION}: add this version's entry")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/docs/korvane.1.in ${PROJECT_BINARY_DIR}/korvane.1 @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/korvane.1.gz
    COMMAND sh -c "gzip -9n -c korvane.1 > korvane.1.gz"
    DEPENDS ${PROJECT_BINARY_DIR}/korvane.1 WORKING_DIRECTORY ${PROJECT_BINARY_DIR} VERBATIM)
  # The packaged changelog's first entry carries the package's version.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND sh -c "sed \"1s/^korvane ([^)]*)/korvane ($2)/\" \"$1\" | gzip -9n > changelog.gz" sh
            ${korvane_changelog} ${KORVANE_PACKAGE_VERSION}
    DEPENDS ${korvane_changelog} WORKING_DIRECTORY ${PROJECT_BINARY_DIR} VERBATIM)
  add_custom_target(korvane_package_documents ALL
    DEPENDS ${PROJECT_BINARY_DIR}/korvane.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/korvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korvane)
endif()

set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_VERSION ${KORVANE_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${KORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://github.com/korvane/korvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bluetooth proximity lock for the desktop")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME korvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-color-emoji")
# BlueZ is the Bluetooth service it listens through; xdg-screensaver is its
# first way to lock. Qt's Wayland platform makes it a native window on
# Wayland desktops, so that it behaves the same whatever else is installed
# (without it, Qt falls back to XWayland where there is one).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez, xdg-utils, qt6-wayland")
# The long description, in English and in Polish, under the summary above
# ("." stands for an empty line in a control file).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Korvane follows one Bluetooth LE device that you pick by its advertised name
(your phone or watch), smooths its signal strength and locks the workstation
when the device walks away or falls silent. It lives in the system tray and
can start at login (korvane --autostart on).
.
Blokada zbliżeniowa: Korvane śledzi jedno urządzenie Bluetooth LE wybrane po
nazwie (telefon lub zegarek), wygładza siłę jego sygnału i blokuje komputer,
gdy urządzenie się oddala albo milknie. Działa w zasobniku systemowym i może
startować po zalogowaniu (korvane --autostart on).")

include(CPack)
