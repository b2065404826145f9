# The project's one version number (project() in the top CMakeLists.txt) as the code, the
# Windows version resources and the installers see it:
# - vex_version.h (target vex_version): VEX_VERSION "major.minor.patch" and its parts, the
#   company and product names;
# - vex_add_version_resource(target DESCRIPTION): on Windows a VERSIONINFO resource (file
#   and product version, company, description, file name) compiled into the target by
#   windres; nothing elsewhere.
set(VEX_COMPANY "Halvern Card Systems")
set(VEX_PRODUCT "VEXCARD smart-card channel")
# The copyright year of the notices and the version resources.
set(VEX_COPYRIGHT_YEAR 2026)

configure_file(${CMAKE_CURRENT_LIST_DIR}/vex_version.h.in
               ${CMAKE_BINARY_DIR}/generated/vex_version.h @ONLY)
add_library(vex_version INTERFACE)
target_include_directories(vex_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

function(vex_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(VEX_RC_FILETYPE VFT_DLL)
  else()
    set(VEX_RC_FILETYPE VFT_APP)
  endif()
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  get_target_property(prefix ${target} PREFIX)
  if(NOT prefix)
    set(prefix "")
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(VEX_RC_FILE_NAME "${prefix}${output_name}.dll")
  else()
    set(VEX_RC_FILE_NAME "${output_name}.exe")
  endif()
  set(VEX_RC_DESCRIPTION "${description}")
  set(VEX_RC_INTERNAL_NAME "${output_name}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
