# Debian packages of the installation, one per install component, made by
# cpack -G DEB in the build directory:
#   nodus-config        (runtime) the module, in its own directory
#   nodus-config-dev    (dev) headers, CMake package, .pc file, documentation
#   nodus-config-tools  (tools) cfgtool and its manual page
#   nodus-config-dbgsym, nodus-config-tools-dbgsym  their debug information
set(NODUS_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR})
set(NODUS_DEBIAN_PACKAGES nodus-config nodus-config-dev nodus-config-tools)
set(NODUS_DEBIAN_COMPONENTS runtime dev tools)

# The changelog's latest entry is this version: cmake/NodusRelease.cmake
# checks it.

# Each package carries its copyright file and the changelog in its own
# /usr/share/doc directory. They belong to the packages only, not to a plain
# cmake --install.
nodus_gzip(${NODUS_DEBIAN_DIR}/changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(package component IN ZIP_LISTS NODUS_DEBIAN_PACKAGES NODUS_DEBIAN_COMPONENTS)
  install(FILES ${NODUS_DEBIAN_DIR}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${NODUS_DEBIAN_DIR}/nodus-config-dev.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME nodus-config-dev
  COMPONENT dev EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${NODUS_DEBIAN_COMPONENTS})
set(CPACK_PACKAGE_NAME nodus-config)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "nodus-config developers <nodus-config@example.org>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The packaged binaries are stripped; their debug information goes to a
# -dbgsym package beside each, found by build id.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${NODUS_DEBIAN_DIR}/dbgsym.cmake)
# One source for all, so that a -dbgsym package may share its package's
# documentation.
set(CPACK_DEBIAN_PACKAGE_SOURCE nodus-config)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME nodus-config)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "configuration service module for component hosts
The configuration service of a component framework: a module that host
processes load with dlopen and hand to their components. Components load XML
and INI files, or XML held in memory, into trees of configuration nodes, read
and edit the trees through string-identified, reference-counted interfaces,
and save them as XML to a file or a memory buffer.

This package holds the module, libcfgsvr.so, in a directory of its own: it is
loaded by its path, never linked.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME nodus-config-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files for the nodus-config service module
The configuration service of a component framework loads XML and INI files
into trees of configuration nodes that components read, edit and save.

This package holds what hosts and components are written against: the public
headers (the interface contract and C++ conveniences), a CMake package and a
pkg-config file that give the installed module's path, the documentation and
a sample component.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME nodus-config-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tool to query and edit configuration files with nodus-config
The configuration service of a component framework loads XML and INI files
into trees of configuration nodes that components read, edit and save.

This package holds cfgtool, a host like any other: it loads the module and
through it shows configuration files, gets single values and lists every
setting for shell scripts, edits files in place (saved atomically), converts
them to XML and checks that they load.")

# The -dev and tools packages need the module of the same version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
find_program(NODUS_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NODUS_DPKG_SHLIBDEPS)
  # Depends from the libraries the binaries really use.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libstdc++6, libxml2")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
