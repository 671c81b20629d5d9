# Installation and packaging.  `cmake --install` puts down the program
# (root CMakeLists.txt), the sound module (mciapi/CMakeLists.txt) and,
# from here, what the desktop needs to offer xMEL in its menus: the
# desktop entry, the icon in the hicolor theme's sizes (the PNG copies
# and the scalable SVG copy that the resource tool writes from the icon
# resource at build time, so the menu shows the same picture as the
# window list), the manual page
# and the user documentation.  CPack turns the same install rules into a
# Debian package.
#
# Every destination is relative to the prefix, so that an installed tree
# can be moved as a whole: the program finds its module through its own
# location (platform/doscalls.cpp), never through a path fixed at build.

set(XMEL_MAN_SOURCE ${CMAKE_SOURCE_DIR}/docs/xmel.1)

# Debian wants manual pages compressed, without a name or time stamp in
# the gzip header, so that two builds give the same bytes.
find_program(XMEL_GZIP gzip)
if(XMEL_GZIP)
  set(XMEL_MAN_PAGE ${CMAKE_BINARY_DIR}/man/xmel.1.gz)
  add_custom_command(
    OUTPUT ${XMEL_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${XMEL_MAN_SOURCE} ${CMAKE_BINARY_DIR}/man/xmel.1
    COMMAND ${XMEL_GZIP} -9nf ${CMAKE_BINARY_DIR}/man/xmel.1
    DEPENDS ${XMEL_MAN_SOURCE}
    COMMENT "Compressing the manual page"
    VERBATIM)
else()
  set(XMEL_MAN_PAGE ${XMEL_MAN_SOURCE})
endif()
add_custom_target(xmel_manpage ALL DEPENDS ${XMEL_MAN_PAGE})

install(FILES ${XMEL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/data/xmel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Whatever sizes the resource build writes go into the theme as they are.
install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/hicolor
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
  FILES_MATCHING PATTERN "xmel.png" PATTERN "xmel.svg")

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB XMEL_DOC_PICTURES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.png)
if(XMEL_DOC_PICTURES)
  # README.md shows them by their place in the source tree.
  install(FILES ${XMEL_DOC_PICTURES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
endif()

# The install test runs the same cmake and cpack as this build, and needs
# to know where the install rules put things.
if(TARGET test_install)
  target_compile_definitions(test_install PRIVATE
    XMEL_CMAKE_COMMAND="${CMAKE_COMMAND}"
    XMEL_CPACK_COMMAND="${CMAKE_CPACK_COMMAND}"
    XMEL_INSTALL_BINDIR="${CMAKE_INSTALL_BINDIR}"
    XMEL_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
    XMEL_INSTALL_DATADIR="${CMAKE_INSTALL_DATADIR}"
    XMEL_INSTALL_MANDIR="${CMAKE_INSTALL_MANDIR}"
    XMEL_INSTALL_DOCDIR="${CMAKE_INSTALL_DOCDIR}"
    XMEL_PROJECT_VERSION="${PROJECT_VERSION}")
  add_dependencies(test_install xmel_manpage xmel_icons)
endif()

# ---- The Debian package: cpack -G DEB in the build folder ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME xmel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The xMEL developers")
set(CPACK_PACKAGE_CONTACT "The xMEL developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small always-on-top POP3 and IMAP mail indicator for X11")
# Lines as the control file wants them (CPack indents them).
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "xMEL keeps a 60x25 pixel window on the desktop that shows how many\n"
  "messages wait in a POP3 or IMAP mailbox, as two green digits, beside a button\n"
  "that starts the mail program. It checks the mailbox every few minutes,\n"
  "over TLS on port 995, plays a sound or beeps when new mail arrives, and\n"
  "shows a red E with a status code when a check fails. The password is\n"
  "kept in the desktop's Secret Service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The xMEL developers")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries the program and the module link come from dpkg-shlibdeps.
# SDL2 is opened only when a sound plays (platform/audio.h), so it is
# invisible to dpkg-shlibdeps; without it the alert rings the X bell.  The
# password needs a Secret Service, which is a separate program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsdl2-2.0-0, gnome-keyring | keepassxc")

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/_build[^/]*/" "\\\\.swp$")

include(CPack)
