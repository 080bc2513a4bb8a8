# Cross build for 32-bit ARM boards (hard float) with Debian's
# g++-arm-linux-gnueabihf. Tests run under qemu-arm user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(JIXIN_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${JIXIN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${JIXIN_TRIPLE}-g++)
set(CMAKE_STRIP ${JIXIN_TRIPLE}-strip CACHE FILEPATH "")

set(JIXIN_SYSROOT /usr/${JIXIN_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${JIXIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(JIXIN_QEMU_ARM qemu-arm)
if(JIXIN_QEMU_ARM)
  # -L: where the emulated programs find the ARM dynamic loader and libraries.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${JIXIN_QEMU_ARM} -L ${JIXIN_SYSROOT})
endif()

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
