# The Debian package: the plugin in the add-in folders of FreeRDP 2 and 3 under the name
# that `xfreerdp /vc:vexcard` and `xfreerdp3 /vc:vexcard` look for, the probe, the README,
# the copyright file, the changelog and the probe's manual page.

# FreeRDP 2 and 3 each load add-ins from a folder of their own below the multiarch library
# folder, /usr/lib/<multiarch>/freerdp2/ and .../freerdp3/. The plugin links no FreeRDP
# library, so one package serves both: the file in freerdp2/, a link to it in freerdp3/.
set(vex_deb_name vexcard-client)
set(vex_deb_prefix /usr)
set(vex_addin_root lib/${CMAKE_LIBRARY_ARCHITECTURE})
# FreeRDP turns /vc:NAME into <add-in folder>/libNAME-client.so.
set(vex_addin_file libvexcard-client.so)
set(vex_doc_dir share/doc/${vex_deb_name})
set(VEX_PLUGIN_PATH ${vex_deb_prefix}/${vex_addin_root}/freerdp2/${vex_addin_file})
set(VEX_PLUGIN3_PATH ${vex_deb_prefix}/${vex_addin_root}/freerdp3/${vex_addin_file})
# For packaging/tests/check-deb.sh.
set(VEX_DEB_PLUGIN_PATHS "${VEX_PLUGIN_PATH};${VEX_PLUGIN3_PATH}" CACHE INTERNAL
    "where the Debian package installs the plugin (FreeRDP 2, FreeRDP 3)")

# The Debian revision of this packaging of the project's version.
set(VEX_DEB_REVISION 1 CACHE STRING "Debian revision of the package (the part after the version's '-')")
# Who answers for the package: DEBFULLNAME and DEBEMAIL, as Debian's own tools take them,
# when they are set; else the project's packaging address.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(vex_deb_maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(vex_deb_maintainer_default "Halvern Card Systems vexcard-client packaging <vexcard-client@halvern.example.com>")
endif()
set(VEX_DEB_MAINTAINER "${vex_deb_maintainer_default}" CACHE STRING "Maintainer field of the Debian package")
set(VEX_DEB_HOMEPAGE "" CACHE STRING "Homepage field of the Debian package (none when empty)")

# The installed probe opens the installed plugin by default; the probe in the build tree
# keeps opening the library built beside it. Same sources, libraries, options and
# definitions as tools/vexcard-probe, but for the default library.
get_target_property(vex_probe_sources vexcard-probe SOURCES)
get_target_property(vex_probe_source_dir vexcard-probe SOURCE_DIR)
list(TRANSFORM vex_probe_sources PREPEND ${vex_probe_source_dir}/ REGEX "^[^/$]")
add_executable(vexcard-probe-packaged ${vex_probe_sources})
foreach(property LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_DEFINITIONS)
  get_target_property(vex_probe_values vexcard-probe ${property})
  if(vex_probe_values)
    list(FILTER vex_probe_values EXCLUDE REGEX "^VEX_PROBE_DEFAULT_LIBRARY=")
    set_property(TARGET vexcard-probe-packaged PROPERTY ${property} ${vex_probe_values})
  endif()
endforeach()
target_compile_definitions(vexcard-probe-packaged PRIVATE
  "VEX_PROBE_DEFAULT_LIBRARY=\"${VEX_PLUGIN_PATH}\"")
set_target_properties(vexcard-probe-packaged PROPERTIES OUTPUT_NAME vexcard-probe
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bin)

# The changelog, one entry per version (deb/changes.txt), and the manual page, compressed
# with gzip -9n as Debian wants them. A package whose version has a Debian revision keeps
# its changelog as changelog.Debian.gz.
set(vex_deb_generated ${CMAKE_CURRENT_BINARY_DIR}/deb)
configure_file(deb/vexcard-probe.1.in ${vex_deb_generated}/vexcard-probe.1 @ONLY)
configure_file(deb/copyright.in ${vex_deb_generated}/copyright @ONLY)
add_custom_command(
  OUTPUT ${vex_deb_generated}/changelog.Debian.gz ${vex_deb_generated}/vexcard-probe.1.gz
  COMMAND ${CMAKE_COMMAND} -DCHANGES=${CMAKE_CURRENT_SOURCE_DIR}/deb/changes.txt
    -DOUTPUT=${vex_deb_generated}/changelog.Debian -DPACKAGE=${vex_deb_name}
    -DVERSION=${PROJECT_VERSION} -DREVISION=${VEX_DEB_REVISION} "-DMAINTAINER=${VEX_DEB_MAINTAINER}"
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/deb/changelog.cmake
  COMMAND gzip -9nf ${vex_deb_generated}/changelog.Debian
  COMMAND gzip -9nc ${vex_deb_generated}/vexcard-probe.1 > ${vex_deb_generated}/vexcard-probe.1.gz
  DEPENDS deb/changes.txt deb/changelog.cmake ${vex_deb_generated}/vexcard-probe.1
  VERBATIM)
add_custom_target(vexcard-deb-docs ALL
  DEPENDS ${vex_deb_generated}/changelog.Debian.gz ${vex_deb_generated}/vexcard-probe.1.gz)

# The plugin is installed under its add-in name, so by install(FILES), which does not
# strip: the stripping that install(TARGETS) does is done here by hand, for the probe too,
# without the compiler's .comment section.
install(FILES $<TARGET_FILE:vexVCClientSC> DESTINATION ${vex_addin_root}/freerdp2
        RENAME ${vex_addin_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${vex_addin_root}/freerdp3\")
  file(CREATE_LINK ../freerdp2/${vex_addin_file}
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${vex_addin_root}/freerdp3/${vex_addin_file}\" SYMBOLIC)")
install(TARGETS vexcard-probe-packaged RUNTIME DESTINATION bin)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(file ${vex_addin_root}/freerdp2/${vex_addin_file} bin/vexcard-probe)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment
        --remove-section=.note \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${vex_deb_generated}/copyright
        ${vex_deb_generated}/changelog.Debian.gz DESTINATION ${vex_doc_dir})
install(FILES ${vex_deb_generated}/vexcard-probe.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${vex_deb_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VEX_DEB_REVISION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${vex_deb_prefix})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "smart-card redirection channel VEXCARD for FreeRDP")
# CPack writes the summary as the synopsis and indents each line of the rest; an empty
# line becomes the paragraph break " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The client half of the VEXCARD smart-card redirection channel: a static
virtual channel plugin for the FreeRDP 2 and FreeRDP 3 clients, loaded with
/vc:vexcard. It executes the smart-card calls of the remote session's
programs against the readers and cards attached to this machine, through
pcsc-lite.

vexcard-probe plays the server side of the channel against the installed
plugin, shows the readers, cards and an APDU exchange, and says in one line
what stands in the way of a working channel.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEX_DEB_MAINTAINER}")
if(NOT VEX_DEB_HOMEPAGE STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VEX_DEB_HOMEPAGE}")
endif()
# The C and C++ runtimes come from dpkg-shlibdeps; pcsc-lite is opened with dlopen, so it is
# named here. The plugin links no FreeRDP library: the clients it serves are suggested and
# enhanced, not depended on.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpcsclite1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pcscd)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "freerdp3-x11 | freerdp2-x11")
set(CPACK_DEBIAN_PACKAGE_ENHANCES "freerdp2-x11, freerdp2-wayland, freerdp3-x11, freerdp3-wayland, freerdp3-sdl")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
