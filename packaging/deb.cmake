# The Debian package: the plugin in FreeRDP's add-in folder under the name that
# `xfreerdp /vc:vexcard` looks for, the probe, the README, the copyright file, the changelog
# and the probe's manual page.

# FreeRDP 2 and 3 each load add-ins from a folder of their own:
# /usr/lib/<multiarch>/freerdp2/ or .../freerdp3/. The default is the FreeRDP this machine
# has (its development files, or else its add-in folder), the newer when it has both.
set(vex_freerdp_default 2)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(VEX_FREERDP3 QUIET freerdp3)
  pkg_check_modules(VEX_FREERDP2 QUIET freerdp2)
endif()
if(VEX_FREERDP3_FOUND OR (NOT VEX_FREERDP2_FOUND AND
   EXISTS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/freerdp3 AND
   NOT EXISTS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/freerdp2))
  set(vex_freerdp_default 3)
endif()
set(VEX_FREERDP_MAJOR ${vex_freerdp_default} CACHE STRING
    "FreeRDP major version the Debian package is built for (2 or 3)")
set_property(CACHE VEX_FREERDP_MAJOR PROPERTY STRINGS 2 3)
if(NOT VEX_FREERDP_MAJOR MATCHES "^[23]$")
  message(FATAL_ERROR "VEX_FREERDP_MAJOR must be 2 or 3, not '${VEX_FREERDP_MAJOR}'")
endif()

set(vex_deb_name vexcard-client)
set(vex_deb_prefix /usr)
set(vex_addin_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/freerdp${VEX_FREERDP_MAJOR})
# FreeRDP turns /vc:NAME into <add-in folder>/libNAME-client.so.
set(vex_addin_file libvexcard-client.so)
set(vex_doc_dir share/doc/${vex_deb_name})
set(VEX_PLUGIN_PATH ${vex_deb_prefix}/${vex_addin_dir}/${vex_addin_file})
# For packaging/tests/check-deb.sh.
set(VEX_DEB_PLUGIN_PATH ${VEX_PLUGIN_PATH} CACHE INTERNAL "where the Debian package installs the plugin")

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

# Debian wants the changelog and the manual page compressed with gzip -9n.
set(vex_deb_generated ${CMAKE_CURRENT_BINARY_DIR}/deb)
configure_file(deb/vexcard-probe.1.in ${vex_deb_generated}/vexcard-probe.1 @ONLY)
add_custom_command(
  OUTPUT ${vex_deb_generated}/changelog.gz ${vex_deb_generated}/vexcard-probe.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vex_deb_generated}
  COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/deb/changelog > ${vex_deb_generated}/changelog.gz
  COMMAND gzip -9nc ${vex_deb_generated}/vexcard-probe.1 > ${vex_deb_generated}/vexcard-probe.1.gz
  DEPENDS deb/changelog ${vex_deb_generated}/vexcard-probe.1
  VERBATIM)
add_custom_target(vexcard-deb-docs ALL
  DEPENDS ${vex_deb_generated}/changelog.gz ${vex_deb_generated}/vexcard-probe.1.gz)

# The plugin is installed under its add-in name, so by install(FILES), which does not
# strip: the stripping that install(TARGETS) does for the probe is done here by hand.
install(FILES $<TARGET_FILE:vexVCClientSC> DESTINATION ${vex_addin_dir}
        RENAME ${vex_addin_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment
      --remove-section=.note \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${vex_addin_dir}/${vex_addin_file}\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(TARGETS vexcard-probe-packaged RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/README.md deb/copyright ${vex_deb_generated}/changelog.gz
        DESTINATION ${vex_doc_dir})
install(FILES ${vex_deb_generated}/vexcard-probe.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${vex_deb_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${vex_deb_prefix})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "smart-card redirection channel VEXCARD for FreeRDP")
# CPack writes the summary as the synopsis and indents each line of the rest; an empty
# line becomes the paragraph break " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The client half of the VEXCARD smart-card redirection channel: a static
virtual channel plugin for the FreeRDP ${VEX_FREERDP_MAJOR} client, loaded with /vc:vexcard.
It executes the smart-card calls of the remote session's programs against
the readers and cards attached to this machine, through pcsc-lite.

vexcard-probe plays the server side of the channel against the installed
plugin and shows the readers, cards and an APDU exchange.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(VEX_DEB_MAINTAINER "vexVCClientSC developers <vexcard@halvern.example.com>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEX_DEB_MAINTAINER}")
# The C and C++ runtimes come from dpkg-shlibdeps; pcsc-lite is opened with dlopen, so it is
# named here, as is the FreeRDP client that loads the plugin.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(vex_freerdp_clients "freerdp2-x11 | freerdp2-wayland")
if(VEX_FREERDP_MAJOR EQUAL 3)
  set(vex_freerdp_clients "freerdp3-x11 | freerdp3-wayland | freerdp3-sdl")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpcsclite1, ${vex_freerdp_clients}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pcscd)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
