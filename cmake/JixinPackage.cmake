# A .deb for the board (armhf when cross-built) and a tarball, with stripped
# programs and their manual pages.
set(CPACK_PACKAGE_NAME "jixin-tools")
set(CPACK_PACKAGE_VENDOR "jixin tools")
set(CPACK_PACKAGE_CONTACT "jixin tools maintainers <jixin-tools@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_PACKAGE_DESCRIPTION "jixin_reboot sends the module its reboot frame and reports its answer;
jixin_watch waits for the module's first bytes and prints them in hex.")

# What the programs need at run time follows from how they are linked.
if(JIXIN_LINK STREQUAL "dynamic")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 11)")
elseif(JIXIN_LINK STREQUAL "static-runtime")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
endif()

if(CMAKE_CROSSCOMPILING)
  set(CPACK_SYSTEM_NAME "linux-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}-${JIXIN_LINK}")
endif()

include(CPack)
