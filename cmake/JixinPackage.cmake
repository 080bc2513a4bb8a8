# A .deb and a tarball with stripped programs, their manual pages and the
# package's documents; the architecture is in both file names
# (jixin-tools_1.0.0_armel.deb, jixin-tools-1.0.0-linux-armel-static.tar.gz).
# The small builds make the packages of each Debian architecture; the armel
# build makes the armhf .deb too, so the ARMv7-only armhf build makes a
# tarball only, as do the builds for cores Debian 12 has no architecture for
# (big-endian MIPS). Builds on glibc say so in their tarball's name
# (jixin-tools-1.0.0-linux-armel-glibc-static.tar.gz); fully static, they
# make no .deb, as the small build is the architecture's. Time stamps are
# the commit's.
set(JIXIN_MAINTAINER "jixin tools maintainers <maintainers@jixin-tools.org>"
  CACHE STRING "Maintainer named in the package and its changelog")

set(package_doc ${CMAKE_INSTALL_DATADIR}/doc/jixin-tools)
configure_file(cmake/package/changelog.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/package/changelog.gz
  COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/package/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/package/changelog)
add_custom_target(package_documents ALL DEPENDS ${CMAKE_BINARY_DIR}/package/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz cmake/package/copyright DESTINATION ${package_doc})
if(JIXIN_LINK STREQUAL "static")
  install(FILES cmake/package/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME jixin-tools)
endif()

set(CPACK_PACKAGE_NAME "jixin-tools")
set(CPACK_PACKAGE_VENDOR "jixin tools")
set(CPACK_PACKAGE_CONTACT "${JIXIN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_PACKAGE_DESCRIPTION "jixin_reboot sends the module its reboot frame and reports its answer;
jixin_watch waits for the module's first bytes and prints them in hex.")

# What the programs need at run time follows from how they are linked.
if(JIXIN_LINK STREQUAL "dynamic")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 11)")
elseif(JIXIN_LINK STREQUAL "static-runtime")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
endif()

if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_SYSTEM_NAME "linux-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
if(JIXIN_LIBC STREQUAL "musl")
  if(NOT JIXIN_DEBIAN_PACKAGE)
    set(CPACK_GENERATOR "TGZ")
  elseif(CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL "armel")
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package/also-armhf.cmake)
  endif()
elseif(CMAKE_CROSSCOMPILING)
  set(CPACK_SYSTEM_NAME "${CPACK_SYSTEM_NAME}-glibc")
  if(JIXIN_LINK STREQUAL "static" OR CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL "armhf")
    set(CPACK_GENERATOR "TGZ")
  endif()
endif()
configure_file(cmake/package/cpack-project.cmake.in ${CMAKE_BINARY_DIR}/package/cpack-project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package/cpack-project.cmake)
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}-${JIXIN_LINK}")

include(CPack)
