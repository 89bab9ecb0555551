# The Debian package: `cpack -G DEB` in a build tree (scripts/package.sh
# builds one for release). Its runtime dependencies are read off the binary
# by dpkg-shlibdeps (Debian: dpkg-dev); the emoji font is not linked but
# draws the status texts.
set(KORVANE_PACKAGE_MAINTAINER "Korvane developers <korvane@users.noreply.github.com>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
# first way to lock.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez, xdg-utils")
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
