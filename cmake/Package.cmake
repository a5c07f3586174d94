# Installation of the icons and the self-update mark, and the Debian package (CPack).
#
# `cmake --install` into a folder gives the program folder the release archive is made of: it is
# marked as one the program may replace itself in. The Debian package installs the same files
# system-wide under /usr, without that mark: such an installation is updated by the package manager.

if(NOT KELVARA_GUI)
  return()  # no program to install or package
endif()

set(KELVARA_ICON_NAME "com.kelvarahouse.pos.desktop")
foreach(_icon IN ITEMS "32x32=32x32.png" "128x128=128x128.png" "256x256=128x128@2x.png")
  string(REPLACE "=" ";" _icon "${_icon}")
  list(GET _icon 0 _size)
  list(GET _icon 1 _file)
  install(FILES "${CMAKE_SOURCE_DIR}/icons/${_file}" DESTINATION "share/icons/hicolor/${_size}/apps"
          RENAME "${KELVARA_ICON_NAME}.png")
endforeach()

file(WRITE "${CMAKE_BINARY_DIR}/packaging/self-update"
     "This folder holds a Kelvara POS installation that replaces itself with signed updates.\n")
install(FILES "${CMAKE_BINARY_DIR}/packaging/self-update" DESTINATION share/kelvara-pos COMPONENT selfupdate)

# The version as the release script reads it.
file(WRITE "${CMAKE_BINARY_DIR}/packaging/version" "${KELVARA_VERSION}")

# Debian versions sort "~" before anything, as semantic versions sort a pre-release before its release.
string(REPLACE "-" "~" _deb_version "${KELVARA_VERSION}")

# Packaging builds what it installs only (the release script builds the program first), not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "kelvara-pos-desktop")
set(CPACK_PACKAGE_VERSION "${_deb_version}")
set(CPACK_PACKAGE_VENDOR "${AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kelvara POS: kasir toko dengan cetak struk dan laci kas")
set(CPACK_PACKAGE_DESCRIPTION
    "The desktop program of the hosted Kelvara POS cashier application: receipt printing to ESC/POS\nprinters, the cash drawer, sign-in through the system browser and remembered PIN accounts.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# Only the files of every installation: not the self-update mark.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${AUTHORS}")
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
# Library dependencies from the program itself (dpkg-shlibdeps); the desktop's caches of URL
# handlers and icons are refreshed by the triggers of desktop-file-utils and the icon theme.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The updater loads libcurl at its first request instead of linking it, so dpkg-shlibdeps cannot
# see it (7.85 for the protocol lists by name).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "desktop-file-utils, hicolor-icon-theme")
# Start at login and kiosk mode for every user are the administrator's files in /etc/xdg, written by
# the program itself (kelvara-pos --autostart|--kiosk on --all-users); purging the package removes them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_SOURCE_DIR}/dist/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
