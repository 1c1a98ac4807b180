# Installation of the library: the shared (or static) library with its
# SONAME, the public headers, a CMake package giving motorcal::motorcal, and
# motorcal.pc for pkg-config. Also exports the targets from the build tree,
# so that a project can point motorcal_DIR at a build folder.
#
# Components: "runtime" is the versioned shared object alone; "devel" is the
# rest (headers, the unversioned link name, CMake package, pkg-config file).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MOTORCAL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/motorcal" CACHE STRING
    "Where the motorcal CMake package is installed, relative to the prefix")
set(MOTORCAL_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig" CACHE STRING
    "Where motorcal.pc is installed, relative to the prefix")
mark_as_advanced(MOTORCAL_INSTALL_CMAKEDIR MOTORCAL_INSTALL_PKGCONFIGDIR)

get_target_property(_motorcal_type motorcal TYPE)

# The package files below declare no dependencies. Should the library come
# to link another library, a static build's consumers need it (config:
# find_dependency; motorcal.pc: Libs.private), so say so loudly.
get_target_property(_motorcal_links motorcal LINK_LIBRARIES)
if(_motorcal_links)
  message(AUTHOR_WARNING "motorcal now links ${_motorcal_links}: add it to "
                         "cmake/motorcalConfig.cmake.in and cmake/motorcal.pc.in for static builds")
endif()

# --- Library and headers ---------------------------------------------------

install(TARGETS motorcal
  EXPORT motorcal-targets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT runtime
    NAMELINK_COMPONENT devel
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT devel
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/motorcal/"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/motorcal"
  COMPONENT devel
  FILES_MATCHING PATTERN "*.h")
install(FILES
    "${PROJECT_BINARY_DIR}/include/motorcal/export.h"
    "${PROJECT_BINARY_DIR}/include/motorcal/version.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/motorcal"
  COMPONENT devel)

# --- CMake package ----------------------------------------------------------

install(EXPORT motorcal-targets
  NAMESPACE motorcal::
  DESTINATION "${MOTORCAL_INSTALL_CMAKEDIR}"
  COMPONENT devel)

# A request for version X.Y is met by any release X.Z with Z >= Y: the same
# rule as the SONAME, which carries only the major number.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/motorcalConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/motorcalConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/motorcalConfig.cmake"
  INSTALL_DESTINATION "${MOTORCAL_INSTALL_CMAKEDIR}")
install(FILES
    "${PROJECT_BINARY_DIR}/package/motorcalConfig.cmake"
    "${PROJECT_BINARY_DIR}/motorcalConfigVersion.cmake"
  DESTINATION "${MOTORCAL_INSTALL_CMAKEDIR}"
  COMPONENT devel)

# The same package in the build tree: -Dmotorcal_DIR=<build folder>.
export(TARGETS motorcal
  NAMESPACE motorcal::
  FILE "${PROJECT_BINARY_DIR}/motorcal-targets.cmake")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/motorcalConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/motorcalConfig.cmake"
  INSTALL_DESTINATION "${PROJECT_BINARY_DIR}"
  INSTALL_PREFIX "${PROJECT_BINARY_DIR}")

# --- pkg-config -------------------------------------------------------------

# libdir and includedir follow ${prefix} unless given as absolute paths.
foreach(_motorcal_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_motorcal_dir}}")
    set(MOTORCAL_PC_${_motorcal_dir} "${CMAKE_INSTALL_${_motorcal_dir}}")
  else()
    set(MOTORCAL_PC_${_motorcal_dir} "\${prefix}/${CMAKE_INSTALL_${_motorcal_dir}}")
  endif()
endforeach()
if(_motorcal_type STREQUAL "STATIC_LIBRARY")
  set(MOTORCAL_PC_CFLAGS " -DMOTORCAL_STATIC_DEFINE")
else()
  set(MOTORCAL_PC_CFLAGS "")
endif()

# The prefix is known only at install time (`cmake --install --prefix DIR`
# may change it), so the file is configured twice: now with everything but
# the prefix, which stays a placeholder, and then while installing.
set(MOTORCAL_PC_PREFIX "@MOTORCAL_PC_PREFIX@")
configure_file("${PROJECT_SOURCE_DIR}/cmake/motorcal.pc.in"
  "${PROJECT_BINARY_DIR}/package/motorcal.pc.in" @ONLY)
install(CODE "
  set(MOTORCAL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/package/motorcal.pc.in\"
                 \"${PROJECT_BINARY_DIR}/package/motorcal.pc\" @ONLY)
  " COMPONENT devel)
install(FILES "${PROJECT_BINARY_DIR}/package/motorcal.pc"
  DESTINATION "${MOTORCAL_INSTALL_PKGCONFIGDIR}"
  COMPONENT devel)

# --- Manual page ------------------------------------------------------------

include("${PROJECT_SOURCE_DIR}/cmake/manual_page.cmake")
