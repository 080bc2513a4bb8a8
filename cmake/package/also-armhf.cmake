# After cpack: the armel .deb again, as an armhf package. Raspberry Pi OS
# (32-bit) and Debian on ARMv7 are both armhf, and dpkg refuses an armel
# package there; Debian's own armhf code is ARMv7 and dies with SIGILL on
# the ARMv6 Pis. The programs are fully static, so the armel code (ARMv5TE,
# soft float inside) runs on every armhf system, whatever core it has.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "_armel\\.deb$")
    continue()
  endif()
  # Beside the other packages; cpack itself copies only its own there.
  get_filename_component(name "${package}" NAME)
  string(REGEX REPLACE "_armel\\.deb$" "_armhf.deb" name "${name}")
  set(armhf_package "${CPACK_PACKAGE_DIRECTORY}/${name}")
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/armhf-tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "Architecture: armel\n" "Architecture: armhf\n" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${armhf_package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "CPack: - package: ${armhf_package} generated (the armel programs, for armhf systems).")
endforeach()
