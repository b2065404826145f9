# The MSI installer of this build's bitness, made by msitools' wixl from vexcard.wxs:
# target "msi" writes packages/vexcard-client-<version>-<x64|x86>.msi.
find_program(VEX_WIXL wixl)
find_program(VEX_MSIBUILD msibuild)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(vex_msi_arch x64)
  # Each bitness is a product of its own (both can be installed on 64-bit Windows), so
  # each has its own upgrade code; an upgrade code never changes.
  set(vex_msi_upgrade_code 978B0FDC-DFE3-49A2-AFD4-B925EF349C25)
else()
  set(vex_msi_arch x86)
  set(vex_msi_upgrade_code 26E8950D-C55E-429F-BE0A-9447F5F72C80)
endif()
# Windows Installer compares the first three fields of the version.
set(vex_msi_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0)
if(DEFINED PROJECT_VERSION_PATCH AND NOT PROJECT_VERSION_PATCH STREQUAL "")
  set(vex_msi_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
endif()
# The files' own version (their version resource, cmake/version.rc.in), which the MSI's
# File table carries too: Windows Installer compares it when it replaces a file.
set(vex_file_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
# A new product code for every version (a major upgrade), the same one when the same
# version is built again.
string(UUID vex_msi_product_code NAMESPACE ${vex_msi_upgrade_code}
       NAME "vexcard-client ${vex_msi_version}" TYPE SHA1 UPPER)

# The installer's helper for the ICA client's driver list (shipped in the 32-bit installer;
# the 64-bit build of it is what the tests run under Wine).
add_executable(vexcard-ica-setup msi/ica_setup.cpp)
target_link_libraries(vexcard-ica-setup PRIVATE vex_warnings)
target_link_options(vexcard-ica-setup PRIVATE -municode)
vex_add_version_resource(vexcard-ica-setup "VEXCARD installer helper: the ICA client's driver list")

set(vex_msi ${CMAKE_BINARY_DIR}/packages/vexcard-client-${vex_msi_version}-${vex_msi_arch}.msi)
# For packaging/tests/check-msi.sh.
set(VEX_MSI_PATH ${vex_msi} CACHE INTERNAL "the MSI installer the target msi writes")
set(vex_msi_stage ${CMAKE_CURRENT_BINARY_DIR}/msi)
file(MAKE_DIRECTORY ${vex_msi_stage} ${CMAKE_BINARY_DIR}/packages)
if(VEX_WIXL AND VEX_MSIBUILD)
  add_custom_command(OUTPUT ${vex_msi}
    # The debug information stays in the build tree; the installed files are stripped.
    COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${vex_msi_stage}/vexVCClientSC.dll $<TARGET_FILE:vexVCClientSC>
    COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${vex_msi_stage}/vexcard-probe.exe $<TARGET_FILE:vexcard-probe>
    COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${vex_msi_stage}/vexcard-ica-setup.exe $<TARGET_FILE:vexcard-ica-setup>
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/msi/NOTICE.txt ${vex_msi_stage}/NOTICE.txt
    COMMAND ${VEX_WIXL} --arch ${vex_msi_arch} --output ${vex_msi}
      -D Arch=${vex_msi_arch} -D Version=${vex_msi_version} -D ProductCode=${vex_msi_product_code}
      -D UpgradeCode=${vex_msi_upgrade_code}
      ${CMAKE_CURRENT_SOURCE_DIR}/msi/vexcard.wxs
    # wixl leaves the File table's versions empty; the versioned files get theirs (US
    # English, as their resources).
    COMMAND ${VEX_MSIBUILD} ${vex_msi} -q
      "UPDATE `File` SET `Version` = '${vex_file_version}', `Language` = '1033' WHERE `File` = 'vexVCClientSC.dll' OR `File` = 'vexcard_probe.exe' OR `File` = 'vexcard_ica_setup.exe'"
    # wixl takes the files' sources relative to the folder it runs in.
    WORKING_DIRECTORY ${vex_msi_stage}
    DEPENDS msi/vexcard.wxs msi/NOTICE.txt vexVCClientSC vexcard-probe vexcard-ica-setup
    VERBATIM)
  add_custom_target(msi DEPENDS ${vex_msi})
else()
  add_custom_target(msi COMMAND ${CMAKE_COMMAND} -E echo
    "msi: wixl or msibuild is missing (packages wixl, msitools; tools/install-deps.sh installs them)" COMMAND false)
endif()
