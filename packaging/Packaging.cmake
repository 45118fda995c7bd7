# What `cmake --install` puts in place, and the Debian package CPack makes of
# it: the programs, the editor's desktop entry and icon, a manual page for
# every program, the bash completion of panelmark-cli, and the service of
# panelmark-server. Included at the end of the top directory, so that every
# program's target exists here.
include(GNUInstallDirs)

set(pm_packaging ${CMAKE_CURRENT_LIST_DIR})
set(pm_stage ${CMAKE_BINARY_DIR}/packaging)
# The group of administrators, which owns the configuration directory; the
# server runs as a system user of the same name.
set(pm_group panelmark)
set(PANELMARK_MAINTAINER "Panelmark developers <panelmark@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

set(pm_programs panelmark-cli panelmark-device panelmark-server)
if(TARGET panelmark)
  list(APPEND pm_programs panelmark)
endif()
install(TARGETS ${pm_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Files made at build time: the manual pages and the changelog with the
# version filled in and compressed as Debian wants them, and the icon's PNG
# sizes drawn from its SVG.
set(pm_made)
set(VERSION ${PROJECT_VERSION})
set(MAINTAINER ${PANELMARK_MAINTAINER})
foreach(program ${pm_programs})
  configure_file(${pm_packaging}/man/${program}.1 ${pm_stage}/man/${program}.1 @ONLY)
  add_custom_command(OUTPUT ${pm_stage}/man/${program}.1.gz
    COMMAND gzip -9nkf ${pm_stage}/man/${program}.1
    DEPENDS ${pm_stage}/man/${program}.1 VERBATIM)
  list(APPEND pm_made ${pm_stage}/man/${program}.1.gz)
  install(FILES ${pm_stage}/man/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

configure_file(${pm_packaging}/debian/changelog.in ${pm_stage}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${pm_stage}/doc/changelog.gz
  COMMAND gzip -9nkf ${pm_stage}/doc/changelog
  DEPENDS ${pm_stage}/doc/changelog VERBATIM)
list(APPEND pm_made ${pm_stage}/doc/changelog.gz)
install(FILES ${pm_stage}/doc/changelog.gz ${pm_packaging}/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/panelmark)

if(TARGET panelmark)
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  foreach(size 48 256)
    set(png ${pm_stage}/icons/${size}x${size}/panelmark.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${pm_stage}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${pm_packaging}/panelmark.svg
      DEPENDS ${pm_packaging}/panelmark.svg VERBATIM)
    list(APPEND pm_made ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  install(FILES ${pm_packaging}/panelmark.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${pm_packaging}/panelmark.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()
# Everything the package holds: `cmake --build build --target packaging_files`
# is the one build cpack needs.
add_custom_target(packaging_files ALL DEPENDS ${pm_made})
add_dependencies(packaging_files ${pm_programs})

install(FILES ${pm_packaging}/completion/panelmark-cli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The service. Its program's path is only known at install time (a package
# installs under /usr whatever this build's prefix), so the unit is made then.
if(PANELMARK_CONFIG_DIR MATCHES "^/etc/(.+)$")
  set(pm_configuration_directory "ConfigurationDirectory=${CMAKE_MATCH_1}\nConfigurationDirectoryMode=2775")
else()
  set(pm_configuration_directory "")
endif()
install(CODE "
  set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(CONFIG_DIR \"${PANELMARK_CONFIG_DIR}\")
  set(STATE_DIR \"${PANELMARK_STATE_DIR}\")
  set(GROUP \"${pm_group}\")
  set(CONFIGURATION_DIRECTORY \"${pm_configuration_directory}\")
  configure_file(\"${pm_packaging}/panelmark-server.service.in\" \"${pm_stage}/panelmark-server.service\" @ONLY)
")
install(FILES ${pm_stage}/panelmark-server.service DESTINATION lib/systemd/system)

# The Debian package: panelmark_<version>_amd64.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME panelmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PANELMARK_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "multiviewer label editor for modular video switchers
Panelmark edits the labels that a modular video switcher's multiviewer
shows under each source picture: the text and font colour of 99 sources and
one shared style. It renders every label into a one-bit bitmap and stores
bitmaps, names and colours in the switcher's serial flash over UDP.

The package holds the editor (panelmark), the command-line tool for whole
label sets (panelmark-cli), a substitute device for trying them without a
switcher (panelmark-device) and the HTTP server with its systemd service
(panelmark-server). Members of the group panelmark may change the system's
configuration in /etc/panelmark.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(pm_depends passwd)
if(TARGET panelmark)
  # The editor's window needs Qt's platform plugins, which it loads at run time.
  list(APPEND pm_depends qt6-qpa-plugins)
endif()
list(JOIN pm_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-dejavu-core)

set(GROUP ${pm_group})
set(CONFIG_DIR ${PANELMARK_CONFIG_DIR})
set(STATE_DIR ${PANELMARK_STATE_DIR})
set(UNIT_DIR ${CPACK_PACKAGING_INSTALL_PREFIX}/lib/systemd/system)
set(pm_scripts)
foreach(script postinst prerm postrm)
  configure_file(${pm_packaging}/debian/${script}.in ${pm_stage}/debian/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND pm_scripts ${pm_stage}/debian/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pm_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
