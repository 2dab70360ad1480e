# The Debian package, made by CPack from the install rules (install.cmake):
#
#   cmake -S . -B build-deb -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
#   ninja -C build-deb && (cd build-deb && cpack -G DEB)
#
# The package installs under the build's prefix (the manual pages name its
# paths), so a package is built with /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarve)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TARVE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
# Directories 0755 whatever the umask of the one who builds.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial-link network driver of the DOS game VELT, on an emulated PC")
# The extended description, after the summary's line (CPack indents it and
# writes the empty line as " .").
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "TARVE links two PCs for the two-player game VELT over a serial line: it
reads MODEM.CFG, programs the UART, dials, answers or takes a line that is
already connected, settles which PC is player 0 and runs the game, carrying
its packets over the line.

tarve runs TARVE on an emulated PC whose serial cable is plugged into TCP, a
pseudo-terminal, a real serial port or an emulated Hayes modem; tarve-tap
records the line between two DOSBoxes; tarve-trace reads and draws such a
recording. The package also holds the DOS program TARVE.EXE and the stand-in
games for Linux and DOS.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A serial line's driver: communication programs (the game itself is not
# in /usr/games).
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# tarve-trace is Python 3; its picture needs matplotlib.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "dosbox, picocom, socat, tmux")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
