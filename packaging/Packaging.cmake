# What `cmake --install` puts in place, and the Debian packages CPack makes
# of it, one per component:
#   panelmark-server  the HTTP server, its systemd service and manual page (no Qt),
#                     and server.ini in /etc/panelmark (a conffile, every key commented out)
#   panelmark         the editor, its desktop entry, icons and manual page (with Qt)
#   panelmark-tools   panelmark-cli, panelmark-device and panelmark-router, the completion, their manual pages
#   panelmark-common  what they share: the group panelmark, /etc/panelmark with
#                     itf_ip.ini and Panelmark.ini (made by its scripts from the two
#                     in /usr/share/panelmark), /var/lib/panelmark
# Every package has its own copyright and changelog under /usr/share/doc. A
# build without Qt makes no editor package. Included at the end of the top
# directory, so that every program's target exists here.
include(GNUInstallDirs)

set(pm_packaging ${CMAKE_CURRENT_LIST_DIR})
set(pm_stage ${CMAKE_BINARY_DIR}/packaging)
# The group of administrators, which owns the configuration directory; the
# server runs as a system user of the same name.
set(pm_group panelmark)
set(PANELMARK_MAINTAINER "Panelmark developers <panelmark@example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")

# Each component: its package, and its programs.
set(pm_components common server tools)
set(pm_package_common panelmark-common)
set(pm_package_server panelmark-server)
set(pm_package_tools panelmark-tools)
set(pm_package_editor panelmark)
set(pm_programs_common)
set(pm_programs_server panelmark-server)
set(pm_programs_tools panelmark-cli panelmark-device panelmark-router)
set(pm_programs_editor)
if(TARGET panelmark)
  list(APPEND pm_components editor)
  set(pm_programs_editor panelmark)
endif()

# Files made at build time: the manual pages and the changelog with the
# version filled in and compressed as Debian wants them, and the icon's PNG
# sizes drawn from its SVG.
set(pm_made)
set(pm_programs)
set(VERSION ${PROJECT_VERSION})
set(MAINTAINER ${PANELMARK_MAINTAINER})
configure_file(${pm_packaging}/debian/changelog.in ${pm_stage}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${pm_stage}/doc/changelog.gz
  COMMAND gzip -9nkf ${pm_stage}/doc/changelog
  DEPENDS ${pm_stage}/doc/changelog VERBATIM)
list(APPEND pm_made ${pm_stage}/doc/changelog.gz)
foreach(component ${pm_components})
  install(FILES ${pm_stage}/doc/changelog.gz ${pm_packaging}/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pm_package_${component}} COMPONENT ${component})
  foreach(program ${pm_programs_${component}})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    configure_file(${pm_packaging}/man/${program}.1 ${pm_stage}/man/${program}.1 @ONLY)
    add_custom_command(OUTPUT ${pm_stage}/man/${program}.1.gz
      COMMAND gzip -9nkf ${pm_stage}/man/${program}.1
      DEPENDS ${pm_stage}/man/${program}.1 VERBATIM)
    list(APPEND pm_made ${pm_stage}/man/${program}.1.gz)
    install(FILES ${pm_stage}/man/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
    list(APPEND pm_programs ${program})
  endforeach()
endforeach()

if(TARGET panelmark)
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  foreach(size 48 256)
    set(png ${pm_stage}/icons/${size}x${size}/panelmark.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${pm_stage}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${pm_packaging}/panelmark.svg
      DEPENDS ${pm_packaging}/panelmark.svg VERBATIM)
    list(APPEND pm_made ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT editor)
  endforeach()
  install(FILES ${pm_packaging}/panelmark.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    COMPONENT editor)
  install(FILES ${pm_packaging}/panelmark.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT editor)
endif()
# Everything the packages hold: `cmake --build build --target packaging_files`
# is the one build cpack needs.
add_custom_target(packaging_files ALL DEPENDS ${pm_made})
add_dependencies(packaging_files ${pm_programs})

# The two settings files as the package makes them in the configuration
# directory, holding only a note.
install(FILES ${pm_packaging}/defaults/itf_ip.ini ${pm_packaging}/defaults/Panelmark.ini
  DESTINATION ${CMAKE_INSTALL_DATADIR}/panelmark COMPONENT common)

install(FILES ${pm_packaging}/completion/panelmark-cli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
install(FILES ${pm_packaging}/completion/panelmark-server
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT server)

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
" COMPONENT server)
install(FILES ${pm_stage}/panelmark-server.service DESTINATION lib/systemd/system COMPONENT server)
# The server's settings, every key commented out at its default: a conffile,
# which the server never writes, so dpkg keeps an administrator's changes.
install(FILES ${pm_packaging}/server.ini DESTINATION ${PANELMARK_CONFIG_DIR} COMPONENT server)
file(WRITE ${pm_stage}/debian/server/conffiles "${PANELMARK_CONFIG_DIR}/server.ini\n")

# The Debian packages: panelmark-common_<version>_all.deb and
# panelmark-server_, panelmark-tools_ and panelmark_<version>_amd64.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${pm_components})
set(CPACK_PACKAGE_NAME panelmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PANELMARK_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(pm_about "Panelmark edits the labels that a modular video switcher's multiviewer
shows under each source picture: the text and font colour of 99 sources and
one shared style. It renders every label into a one-bit bitmap and stores
bitmaps, names and colours in the switcher's serial flash over UDP.")
# Every package but the shared one needs the shared one of the same version.
set(pm_common_depends "panelmark-common (= ${PROJECT_VERSION})")
# The faces that draw the labels: DejaVu for the Latin, Greek, Cyrillic,
# Hebrew and Arabic scripts, Noto Sans CJK for Chinese, Japanese and Korean,
# Unifont for the rest of the Basic Multilingual Plane.
set(pm_label_fonts "fonts-dejavu-core, fonts-noto-cjk, fonts-unifont")

set(CPACK_DEBIAN_COMMON_PACKAGE_NAME ${pm_package_common})
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_COMMON_PACKAGE_DEPENDS passwd)
set(CPACK_DEBIAN_COMMON_DESCRIPTION "multiviewer label editor for modular video switchers - common files
${pm_about}

This package holds what the editor, the tools and the server share: the
group panelmark, whose members may change the system's configuration in
/etc/panelmark (the device address in itf_ip.ini, the label style in
Panelmark.ini), and /var/lib/panelmark, where the programs keep the flash's
wear ledgers.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ${pm_package_server})
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "${pm_common_depends}, passwd")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "${pm_label_fonts}")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "multiviewer label editor for modular video switchers - HTTP server
${pm_about}

This package holds panelmark-server, which owns the device and serves the
labels to browsers (a page to edit them), control systems (a JSON interface
and a stream of events) and router controllers (TSL UMD), with its systemd
service. It needs no graphical desktop. The service starts without a device
address; an administrator sets it on the page or with
panelmark-server set-device.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${pm_package_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${pm_common_depends}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "${pm_label_fonts}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "multiviewer label editor for modular video switchers - command-line tools
${pm_about}

This package holds panelmark-cli, the command-line tool for whole label sets
(write, read, verify, preview, identify), with its bash completion, and
panelmark-device, a substitute device for trying the programs without a
switcher.")

set(CPACK_DEBIAN_EDITOR_PACKAGE_NAME ${pm_package_editor})
# The editor's window needs Qt's platform plugins, which it loads at run time.
set(CPACK_DEBIAN_EDITOR_PACKAGE_DEPENDS "${pm_common_depends}, qt6-qpa-plugins")
set(CPACK_DEBIAN_EDITOR_PACKAGE_RECOMMENDS "${pm_label_fonts}")
set(CPACK_DEBIAN_EDITOR_DESCRIPTION "multiviewer label editor for modular video switchers
${pm_about}

This package holds the editor, panelmark, a window with a name box and a
colour for each source, the style, a preview of every label and the write
to the device, for members of the group panelmark.")

set(GROUP ${pm_group})
set(CONFIG_DIR ${PANELMARK_CONFIG_DIR})
set(STATE_DIR ${PANELMARK_STATE_DIR})
set(UNIT_DIR ${CPACK_PACKAGING_INSTALL_PREFIX}/lib/systemd/system)
set(DEFAULTS_DIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/panelmark)
foreach(component common server)
  set(pm_scripts)
  foreach(script postinst prerm postrm)
    if(EXISTS ${pm_packaging}/debian/${component}/${script}.in)
      configure_file(${pm_packaging}/debian/${component}/${script}.in ${pm_stage}/debian/${component}/${script} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      list(APPEND pm_scripts ${pm_stage}/debian/${component}/${script})
    endif()
  endforeach()
  if(EXISTS ${pm_stage}/debian/${component}/conffiles)
    list(APPEND pm_scripts ${pm_stage}/debian/${component}/conffiles)
  endif()
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${pm_scripts})
endforeach()
include(CPack)
