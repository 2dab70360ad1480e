# Where `cmake --install` puts the programs, the stand-in games, the sample
# MODEM.CFG, the manual pages and the documents, in the FHS places under the
# prefix:
#
#   bin/                       tarve, tarve-tap, tarve-trace
#   libexec/tarve/             VELT.EXE, the Linux stand-in game
#   share/tarve/               MODEM.CFG
#   share/tarve/dos/           TARVE.EXE and the DOS stand-in game VELT.EXE
#   share/man/man1/            tarve.1.gz, tarve-tap.1.gz, tarve-trace.1.gz
#   share/doc/tarve/           README.md, copyright, changelog.gz
include(GNUInstallDirs)
find_program(GZIP gzip REQUIRED)

set(TARVE_GAMES_DIR ${CMAKE_INSTALL_LIBEXECDIR}/tarve)
set(TARVE_DATA_DIR ${CMAKE_INSTALL_DATADIR}/tarve)
set(TARVE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tarve)
# The full paths, for the manual pages.
set(TARVE_GAMES_FULL ${CMAKE_INSTALL_FULL_LIBEXECDIR}/tarve)
set(TARVE_DATA_FULL ${CMAKE_INSTALL_FULL_DATADIR}/tarve)

# tarve runs the installed game when the game directory has none of its own;
# it finds it from where its own binary lies, so the tree works under any
# prefix, and moved whole.
file(RELATIVE_PATH TARVE_GAMES_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR} ${TARVE_GAMES_FULL})
target_compile_definitions(tarve_host PRIVATE TARVE_GAMES_DIR="${TARVE_GAMES_FROM_BIN}")

if(TARGET tarve)
  install(TARGETS tarve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS tarve-tap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The trace reader as a command, the build's copy with the version in it;
# it looks for a Python with matplotlib itself when its picture needs one.
install(PROGRAMS ${CMAKE_BINARY_DIR}/tarve-trace DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET velt)
  install(TARGETS velt RUNTIME DESTINATION ${TARVE_GAMES_DIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/sample/MODEM.CFG DESTINATION ${TARVE_DATA_DIR})
if(TARGET tarve_exe)
  install(FILES ${DOS_OUT}/TARVE.EXE DESTINATION ${TARVE_DATA_DIR}/dos)
endif()
if(TARGET velt_exe)
  install(FILES ${DOS_OUT}/VELT.EXE DESTINATION ${TARVE_DATA_DIR}/dos)
endif()

# Manual pages: scdoc sources with the install's paths filled in, made
# into roff and gzipped (-n: no name or time in the header, so that two
# builds give the same bytes).
find_program(SCDOC scdoc)
set(TARVE_MAN_PAGES tarve tarve-tap tarve-trace)
if(SCDOC)
  set(man_outputs)
  foreach(page ${TARVE_MAN_PAGES})
    set(source ${CMAKE_SOURCE_DIR}/doc/man/${page}.1.scd)
    set(filled ${CMAKE_BINARY_DIR}/man/${page}.1.scd)
    set(roff ${CMAKE_BINARY_DIR}/man/${page}.1)
    configure_file(${source} ${filled} @ONLY)
    add_custom_command(
      OUTPUT ${roff} ${roff}.gz
      COMMAND sh -c "\"$0\" < \"$1\" > \"$2\" && \"$3\" -9n -c \"$2\" > \"$2.gz\"" ${SCDOC} ${filled} ${roff} ${GZIP}
      DEPENDS ${filled}
      COMMENT "Manual page ${page}(1)"
      VERBATIM)
    list(APPEND man_outputs ${roff}.gz)
  endforeach()
  add_custom_target(man ALL DEPENDS ${man_outputs})
  foreach(page ${TARVE_MAN_PAGES})
    install(FILES ${CMAKE_BINARY_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
else()
  message(STATUS "scdoc not found: the manual pages are not built (scripts/setup.sh installs it)")
endif()

# The documents. The changelog names the version and the package's
# maintainer, and is gzipped as Debian keeps it.
set(TARVE_PACKAGE_MAINTAINER "TARVE maintainers <maintainers@tarve.example.org>"
    CACHE STRING "The Debian package's maintainer, as \"Name <address>\"")
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
set(changelog_gz ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${GZIP} ${CMAKE_BINARY_DIR}/doc/changelog ${changelog_gz}
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog_gz})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright ${changelog_gz}
        DESTINATION ${TARVE_DOC_DIR})
